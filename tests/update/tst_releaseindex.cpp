// The signed index of a release, checked against keys and signatures that
// the real minisign makes here: both of its signature forms, and every way
// in which an index, its signature or a file can fail to match.

#include "update/MinisignVerifier.h"
#include "update/ReleaseIndex.h"

#include "ReleaseSigner.h"

#include <QCryptographicHash>
#include <QTest>

#include <memory>

namespace {

// The version every fromSigned() call here expects. A trusted comment has to read "version 2.1" to
// match it, and a description has to state 2.1 on its version line.
const QString Version = QStringLiteral("2.1");
// Both contents are 9 bytes long, and the file records further down state that size as a literal,
// so a changed text needs its record changed too.
const QByteArray CoreContent = "core 2.1\n";
const QByteArray ToolContent = "tool 2.1\n";

QByteArray sha256Hex(const QByteArray &content)
{
    // toHex() gives 64 lower-case digits. That matters to the callers, since the index reader
    // refuses upper-case digests.
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

// The form sha256sum writes: 64 digits, two blanks, the path, a line feed. The first line is 64 +
// 2 + 19 + 1 = 86 bytes, so its path starts at offset 66; the flipped-byte rows rely on this
// layout.
const QByteArray IndexText = sha256Hex(CoreContent) + "  update/bin/core.dat\n"
                             + sha256Hex(ToolContent) + "  update/tool.exe\n";

// A .minisig text with its line `line` (0-3) replaced.
QByteArray withLine(const QByteArray &signature, int line, const QByteArray &text)
{
    // The text must have the line asked for, as the assignment below does not add one. A final
    // line feed survives: split() yields an empty last element for it and join() puts the line
    // feed back.
    QList<QByteArray> lines = signature.split('\n');
    lines[line] = text;
    return lines.join('\n');
}

// A .minisig text with byte `offset` of the base64 block on line `line` changed.
QByteArray withBlockByte(const QByteArray &signature, int line, int offset, char value)
{
    // The block is decoded, changed and encoded again, so the line remains proper base64 and a
    // refusal comes from the changed byte and not from the spelling.
    QByteArray block = QByteArray::fromBase64(signature.split('\n').value(line));
    block[offset] = value;
    return withLine(signature, line, block.toBase64());
}

// Overwrites as many bytes as it is given, so the block keeps its length and the fields behind the
// changed one stay where they were.
QByteArray withBlockBytes(const QByteArray &signature, int line, int offset, const QByteArray &bytes)
{
    QByteArray block = QByteArray::fromBase64(signature.split('\n').value(line));
    block.replace(offset, bytes.size(), bytes);
    return withLine(signature, line, block.toBase64());
}

// The base64 line `line` of a .minisig text spelled another way that lenient
// decoders read as the same bytes: the unused low bits of its last character
// set.
QByteArray withLooseBits(const QByteArray &signature, int line)
{
    // The position of a character in this string is its 6-bit value, which lets the code below set
    // a bit of the value and look up the character for it.
    static const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray text = signature.split('\n').value(line);
    // Skips the padding to reach the last character that carries data. The 74-byte signature block
    // ends in one "=" and leaves 2 bits unused, the 64-byte global signature ends in two and
    // leaves 4.
    const qsizetype last = text.size() - 1 - text.count('=');
    // The unused bits are zero in proper base64, so the value is even and "| 1" always gives
    // another character, for example "A" (0) becomes "B" (1).
    text[last] = alphabet.at(alphabet.indexOf(text.at(last)) | 1);
    return withLine(signature, line, text);
}

// A .minisig text with every line ended by `end`, whatever minisign wrote
// (minisign.exe writes in text mode: CRLF).
QByteArray withLineEnds(const QByteArray &signature, const QByteArray &end)
{
    // Everything is brought to LF first. Without that step a text that already has CRLF would end
    // its lines in "\r\r\n" when CRLF is asked for. The copy is needed because replace() works in
    // place.
    return QByteArray(signature).replace("\r\n", "\n").replace("\n", end);
}

// Takes the text by value, so the caller's constant is untouched. The exclusive or with 1 changes
// the byte whatever it was and leaves the length alone.
QByteArray flipped(QByteArray text, int offset)
{
    text[offset] = char(text.at(offset) ^ 0x01);
    return text;
}

} // namespace

// Keys and signatures are made once and then shared by the rows of several tests. Most rows start
// from a good combination and spoil one part of it, so that the expected reason shows which check
// refused it.
class tst_ReleaseIndex : public QObject
{
    Q_OBJECT

private slots:
    // Has to stay the function of this name: Qt Test runs it before all the others, and the _data
    // functions read the members it fills. If it fails, none of the tests run.
    void initTestCase();
    void signedIndex_data();
    void signedIndex();
    void indexText_data();
    void indexText();
    void publicKey_data();
    void publicKey();
    void description_data();
    void description();
    void signedDescription_data();
    void signedDescription();

private:
    QByteArray m_key;       // the key the build trusts
    QByteArray m_otherKey;  // another publisher's
    QByteArray m_prehashed; // "ED", by the trusted key, for version 2.1
    QByteArray m_legacy;    // "Ed", the same
    QByteArray m_byOther;   // by the other key
    // By the trusted key and over the same index, but with "version 2.2" as its trusted comment.
    QByteArray m_otherVersion;
    // Also by the trusted key, with "version 2.1 (beta)": the expected comment and something after
    // it.
    QByteArray m_longerComment;
};

void tst_ReleaseIndex::initTestCase()
{
    // The trusted publisher and another one.
    ReleaseSigner trusted;
    // A second signer with its own key pair, for signatures that are genuine but not by the
    // trusted key.
    ReleaseSigner other;
    QVERIFY2(trusted.isValid(), qPrintable(trusted.errorString()));
    QVERIFY2(other.isValid(), qPrintable(other.errorString()));
    m_key = trusted.publicKey();
    m_otherKey = other.publicKey();
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42 bytes, which base64 writes as 56
    // characters without padding.
    QCOMPARE(m_key.size(), 56);

    // All five signatures cover the same text, so they differ just in the key, the form or the
    // trusted comment. The third argument of sign() asks for the legacy form.
    m_prehashed = trusted.sign(IndexText, "version 2.1");
    m_legacy = trusted.sign(IndexText, "version 2.1", true);
    m_byOther = other.sign(IndexText, "version 2.1");
    m_otherVersion = trusted.sign(IndexText, "version 2.2");
    m_longerComment = trusted.sign(IndexText, "version 2.1 (beta)");
    // A failure could come from either signer, so the message below joins the error strings of
    // both.
    for (const QByteArray *signature : {&m_prehashed, &m_legacy, &m_byOther, &m_otherVersion, &m_longerComment})
        QVERIFY2(!signature->isEmpty(), qPrintable(trusted.errorString() + other.errorString()));
    // minisign 0.11 prehashes unless told otherwise.
    QCOMPARE(QByteArray::fromBase64(m_prehashed.split('\n').value(1)).left(2), QByteArray("ED"));
    QCOMPARE(QByteArray::fromBase64(m_legacy.split('\n').value(1)).left(2), QByteArray("Ed"));
}

// A refusal comes either from fromSigned() or, in the "not listed" and "digest differs" rows, from
// signedIndex() itself, once the signature has been accepted.
void tst_ReleaseIndex::signedIndex_data()
{
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("path");       // the file then checked against the index
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("refusal");    // part of the reason; empty: the file is trusted

    // Offsets in the signature block: 2 bytes algorithm, 8 key id, 64 signature.
    constexpr int KeyIdOffset = 2;
    // The key id ends here, 2 + 8 bytes in. The signature then fills bytes 10 to 73 of the block.
    constexpr int SignatureOffset = 10;
    // A public key has its id at the same place as a signature block, behind the 2 bytes of
    // algorithm.
    const QByteArray otherKeyId = QByteArray::fromBase64(m_otherKey).mid(2, 8);
    const QString core = QStringLiteral("update/bin/core.dat");

    QTest::newRow("prehashed signature (ED)") << IndexText << m_prehashed << m_key << core << CoreContent << "";
    QTest::newRow("legacy signature (Ed)") << IndexText << m_legacy << m_key << core << CoreContent << "";
    QTest::newRow("LF line ends in the signature")
        << IndexText << withLineEnds(m_prehashed, "\n") << m_key << core << CoreContent << "";
    QTest::newRow("CRLF line ends in the signature")
        << IndexText << withLineEnds(m_prehashed, "\r\n") << m_key << core << CoreContent << "";
    // Offset 70 is the "t" of the first "update", which becomes "u". The index still parses as a
    // list of two files, so nothing but the signature can give the change away.
    QTest::newRow("a byte of the index flipped")
        << flipped(IndexText, 70) << m_prehashed << m_key << core << CoreContent << "does not match the content";
    QTest::newRow("a byte of the index flipped, legacy")
        << flipped(IndexText, 70) << m_legacy << m_key << core << CoreContent << "does not match the content";
    // Byte 15 lies within the signature proper. Algorithm and key id stay intact, so the check
    // gets as far as the signature itself.
    QTest::newRow("a byte of the signature flipped")
        << IndexText << withBlockByte(m_prehashed, 1, SignatureOffset + 5, 'x') << m_key << core
        << CoreContent << "does not match the content";
    QTest::newRow("a byte of the trusted comment flipped")
        << IndexText << withLine(m_prehashed, 2, "trusted comment: version 2.2") << m_key << core
        << CoreContent << "trusted comment's signature does not match";
    QTest::newRow("a byte of the global signature flipped")
        << IndexText << withBlockByte(m_prehashed, 3, 7, 'x') << m_key << core << CoreContent
        << "trusted comment's signature does not match";
    QTest::newRow("the trusted comment of another signature")
        << IndexText << withLine(m_prehashed, 2, m_otherVersion.split('\n').value(2)) << m_key << core
        << CoreContent << "trusted comment's signature does not match";
    QTest::newRow("signed with another key") << IndexText << m_byOther << m_key << core << CoreContent
                                             << "signed with another key";
    // With the trusted id written over its own, the signature gets past the comparison of ids and
    // has to fail on the signature itself.
    QTest::newRow("another key under the trusted key's id")
        << IndexText << withBlockBytes(m_byOther, 1, KeyIdOffset, QByteArray::fromBase64(m_key).mid(2, 8))
        << m_key << core << CoreContent << "does not match the content";
    // The reverse case: the signature would verify, but the id in the block decides which key is
    // meant, and that id is not a trusted one.
    QTest::newRow("the trusted key's signature under another key id")
        << IndexText << withBlockBytes(m_prehashed, 1, KeyIdOffset, otherKeyId) << m_key << core
        << CoreContent << "signed with another key";
    QTest::newRow("unknown algorithm")
        << IndexText << withBlockBytes(m_prehashed, 1, 0, "EX") << m_key << core << CoreContent
        << "unknown signature algorithm";
    // The signature is good in every part, so the refusal comes from comparing its comment with
    // the version asked for. This keeps the index of one release from being served as that of
    // another.
    QTest::newRow("signed for another version")
        << IndexText << m_otherVersion << m_key << core << CoreContent << "signed for \"version 2.2\"";
    // The comment starts with the expected text, so a comparison of the beginning alone would
    // accept it.
    QTest::newRow("more after the version")
        << IndexText << m_longerComment << m_key << core << CoreContent << "signed for";
    QTest::newRow("no .minisig") << IndexText << QByteArray() << m_key << core << CoreContent
                                 << "not in minisign's format";
    QTest::newRow("signature lines missing") << IndexText << m_prehashed.left(m_prehashed.indexOf("trusted"))
                                             << m_key << core << CoreContent << "not in minisign's format";
    QTest::newRow("a file the index does not list")
        << IndexText << m_prehashed << m_key << "update/bin/extra.dll" << CoreContent << "not listed";
    // The content of the other file is held against the digest of core.dat. The signature is good,
    // and the mismatch is found by the comparison in signedIndex().
    QTest::newRow("a file whose digest differs")
        << IndexText << m_prehashed << m_key << core << ToolContent << "digest differs";
    QTest::newRow("a key that is no minisign key")
        << IndexText << m_prehashed << QByteArray("RWQ-not-a-key") << core << CoreContent << "public key";
    // While a key is rotated the build trusts two.
    QTest::newRow("the first of two keys")
        << IndexText << m_prehashed << m_key + ";" + m_otherKey << core << CoreContent << "";
    // Keys are separated by ";". This signature is by the second one, so the search may not stop
    // at the first.
    QTest::newRow("the second of two keys")
        << IndexText << m_byOther << m_key + ";" + m_otherKey << core << CoreContent << "";
    // The trusted key is given twice, which makes a list of two usable keys without the signer's.
    QTest::newRow("two keys, the signer's not among them")
        << IndexText << m_byOther << m_key + ";" + m_key << core << CoreContent << "signed with another key";
    // Base64 as minisign writes it and no other spelling of the same bytes.
    QTest::newRow("the signature line's last bits set")
        << IndexText << withLooseBits(m_prehashed, 1) << m_key << core << CoreContent
        << "signature line is malformed";
    QTest::newRow("the global signature's last bits set")
        << IndexText << withLooseBits(m_prehashed, 3) << m_key << core << CoreContent
        << "trusted comment's signature is malformed";
    // A lenient decoder needs no padding and would read the same 64 bytes.
    QTest::newRow("the global signature's padding left out")
        << IndexText << withLine(m_prehashed, 3, m_prehashed.split('\n').value(3).replace("=", "")) << m_key
        << core << CoreContent << "trusted comment's signature is malformed";
    // 57 characters carry 6 bits more than the 42 bytes of a key. A lenient decoder drops them and
    // would find the right key.
    QTest::newRow("a key with a character more") << IndexText << m_prehashed << m_key + "A" << core
                                                 << CoreContent << "public key";
    // The first key is usable and is the signer's, yet one bad entry makes the whole list refused
    // and is not just passed over.
    QTest::newRow("two keys, one of them no minisign key")
        << IndexText << m_prehashed << m_key + ";RWQ-not-a-key" << core << CoreContent << "public key";
}

void tst_ReleaseIndex::signedIndex()
{
    QFETCH(QByteArray, index);
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, key);
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(QString, refusal);

    QString reason;
    // When the index is refused, the reason set here is the one compared at the end.
    const ReleaseIndex release = ReleaseIndex::fromSigned(index, signature, key, Version, &reason);
    // The file is looked up only in an index that was accepted. The two reasons set below are this
    // test's own words, not those of ReleaseIndex.
    if (release.isValid()) {
        QCOMPARE(release.size(), 2);
        if (!release.contains(path))
            reason = QStringLiteral("not listed");
        else if (release.digestOf(path) != QString::fromLatin1(sha256Hex(content)))
            reason = QStringLiteral("digest differs");
    }
    if (refusal.isEmpty())
        QVERIFY2(reason.isEmpty(), qPrintable(reason));
    else
        QVERIFY2(reason.contains(refusal), qPrintable(reason));
}

void tst_ReleaseIndex::indexText_data()
{
    QTest::addColumn<QByteArray>("text");
    // Zero is a result of its own: an empty text is a valid index without files, while -1 stands
    // for a text that is refused.
    QTest::addColumn<int>("files");  // -1: refused

    // The digests only have to be well formed here, as no file content is compared with them.
    const QByteArray digest = sha256Hex("a");
    QTest::newRow("as sha256sum writes it") << IndexText << 2;
    QTest::newRow("no line end after the last line") << IndexText.chopped(1) << 2;
    // One carriage return before the line feed counts as part of the line end. A second one would
    // belong to the path, which the last row has refused.
    QTest::newRow("CRLF line ends") << QByteArray(IndexText).replace("\n", "\r\n") << 2;
    QTest::newRow("a blank inside the path") << digest + "  update/my file.txt\n" << 1;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("upper-case digest") << digest.toUpper() + "  update/a\n" << -1;
    QTest::newRow("one blank") << digest + " update/a\n" << -1;
    // sha256sum writes a blank and "*" in place of the second blank for files read in binary mode.
    QTest::newRow("binary marker") << digest + " *update/a\n" << -1;
    QTest::newRow("short digest") << digest.left(63) + "  update/a\n" << -1;
    QTest::newRow("no path") << digest + "  \n" << -1;
    // sha256sum starts a line with a backslash when the name in it is escaped. The "\\n" is a
    // backslash and an "n" in the text, not a line end.
    QTest::newRow("escaped name") << "\\" + digest + "  update/a\\nb\n" << -1;
    QTest::newRow("an empty line") << digest + "  update/a\n\n" + digest + "  update/b\n" << -1;
    // The two lines give different digests for the path, so accepting both would leave open which
    // one counts.
    QTest::newRow("a path twice") << digest + "  update/a\n" + sha256Hex("b") + "  update/a\n" << -1;
    // The length has to be given, because a QByteArray made from the plain literal would end at
    // the NUL. It counts 2 blanks, 9 bytes of "update/..", the NUL, "/x" and the line feed: 15.
    QTest::newRow("a NUL in a path") << digest + QByteArray("  update/..\0/x\n", 15) << -1;
    QTest::newRow("a carriage return left at the end of a path") << digest + "  update/a\r\r\n" << -1;
}

void tst_ReleaseIndex::indexText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, files);

    QString error;
    const ReleaseIndex index = ReleaseIndex::fromText(text, &error);
    // Together with the next check this ties the two results to each other: an index is valid
    // exactly when no error was written.
    QCOMPARE(index.isValid(), files >= 0);
    QCOMPARE(error.isEmpty(), files >= 0);
    if (files >= 0)
        QCOMPARE(index.size(), files);
}

void tst_ReleaseIndex::publicKey_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("usable");

    QTest::newRow("as minisign -G prints it") << m_key << true;
    // A line end after the key is tolerated, while any other additional character is not, as
    // signedIndex_data() shows.
    QTest::newRow("with its line end") << m_key + "\n" << true;
    QTest::newRow("empty") << QByteArray() << false;
    // 40 characters are proper base64, but for 30 bytes and not the 42 of a key.
    QTest::newRow("cut short") << m_key.left(40) << false;
    // It has the right length, so the characters themselves must be checked.
    QTest::newRow("not base64") << QByteArray(56, '!') << false;
    // Proper base64 again, but of a 74-byte signature block.
    QTest::newRow("a signature line") << m_prehashed.split('\n').value(1) << false;
}

// A verifier without a usable key refuses everything, even a good signature.
void tst_ReleaseIndex::publicKey()
{
    QFETCH(QByteArray, key);
    QFETCH(bool, usable);

    const MinisignVerifier verifier(key);
    QCOMPARE(verifier.hasKey(), usable);
    QString comment;
    QString error;
    QCOMPARE(verifier.verify(IndexText, m_prehashed, &comment, &error), usable);
    // The comment comes back without its "trusted comment: " prefix, and it stays empty when the
    // signature is refused, so that a caller cannot take up unverified text.
    QCOMPARE(comment, usable ? QStringLiteral("version 2.1") : QString());
}

namespace {

// A description of a release as the publisher writes it: header, version,
// then the given records.
QByteArray describe(const QByteArrayList &records, const QByteArray &version = "2.1")
{
    QByteArray text = "kolu-release\t1\nversion\t" + version + '\n';
    for (const QByteArray &record : records)
        text += record + '\n';
    return text;
}

// Kind, digest, size in bytes and path, in this order.
const QByteArray CoreRecord = "file\t" + sha256Hex(CoreContent) + "\t9\tupdate/bin/core.dat";
const QByteArray ToolRecord = "file\t" + sha256Hex(ToolContent) + "\t9\tupdate/tool.exe";
// The patch's own digest and size come first (5 bytes for "patch"), then the file it builds, the
// digest of the old version it starts from and the path of the patch itself.
const QByteArray PatchRecord = "patch\t" + sha256Hex("patch") + "\t5\tupdate/bin/core.dat\t"
                               + sha256Hex("core 2.0\n") + "\tupdate/patches/bin/core.dat.zst";

} // namespace

void tst_ReleaseIndex::description_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("refusal");  // part of the reason; empty: read

    QTest::newRow("files, a deletion and a patch")
        << describe({CoreRecord, ToolRecord, "delete\tplugins/old.dll", PatchRecord}) << "";
    QTest::newRow("an empty release") << describe({}) << "";
    QTest::newRow("an empty file") << describe({"file\t" + sha256Hex("") + "\t0\tupdate/empty"}) << "";
    QTest::newRow("a blank inside a path")
        << describe({"file\t" + sha256Hex("a") + "\t1\tupdate/my file.txt"}) << "";
    // Stricter than the plain index, which accepts a missing last line end: here a description
    // that lost even its final byte is refused.
    QTest::newRow("no line end after the last line") << describe({CoreRecord}).chopped(1) << "line end";
    QTest::newRow("CRLF line ends") << QByteArray(describe({CoreRecord})).replace("\n", "\r\n") << "malformed";
    QTest::newRow("no version") << QByteArray("kolu-release\t1\n") + CoreRecord + '\n' << "no version";
    QTest::newRow("an empty version") << describe({CoreRecord}, "") << "no version";
    QTest::newRow("an unknown kind of line") << describe({CoreRecord, "rename\ta\tb"}) << "malformed";
    QTest::newRow("a blank in place of a tab")
        << describe({"file " + sha256Hex("a") + "\t1\tupdate/a"}) << "malformed";
    QTest::newRow("an upper-case digest")
        << describe({"file\t" + sha256Hex("a").toUpper() + "\t1\tupdate/a"}) << "malformed";
    QTest::newRow("a size with a sign") << describe({"file\t" + sha256Hex("a") + "\t+1\tupdate/a"}) << "malformed";
    QTest::newRow("a size with a leading zero")
        << describe({"file\t" + sha256Hex("a") + "\t01\tupdate/a"}) << "malformed";
    // 2^40 is 1099511627776, so this is the first size above the bound.
    QTest::newRow("a size beyond 2^40")
        << describe({"file\t" + sha256Hex("a") + "\t1099511627777\tupdate/a"}) << "malformed";
    // This still fits a qint64. It has to be refused by the bound, not by a failed conversion to a
    // number.
    QTest::newRow("a size of 2^63-1")
        << describe({"file\t" + sha256Hex("a") + "\t9223372036854775807\tupdate/a"}) << "malformed";
    QTest::newRow("an empty path") << describe({"file\t" + sha256Hex("a") + "\t1\t"}) << "malformed";
    // The two records are identical, and even a repetition that contradicts nothing is refused.
    QTest::newRow("a file twice") << describe({CoreRecord, CoreRecord}) << "twice";
    QTest::newRow("a deletion twice") << describe({"delete\ta.dll", "delete\ta.dll"}) << "twice";
    // The patch builds update/bin/core.dat, and the release here lists just the tool.
    QTest::newRow("a patch of no file of the release") << describe({ToolRecord, PatchRecord}) << "builds no file";
    QTest::newRow("a patch twice") << describe({CoreRecord, PatchRecord, PatchRecord}) << "twice";
    QTest::newRow("an empty line") << describe({CoreRecord, "", ToolRecord}) << "malformed";
    // What the system, a log or a reader would see otherwise than it is checked.
    const QString controlled = QStringLiteral("holds a control character");
    QTest::newRow("a deletion through a NUL")
        << describe({CoreRecord, QByteArray("delete\t..\0/victim.txt", 21)}) << "line 4 names the path \"..\\u0000/victim.txt\"";
    QTest::newRow("a file with a carriage return")
        << describe({"file\t" + sha256Hex("a") + "\t1\tupdate/a.dll\r"}) << controlled;
    // The three bytes are U+202E in UTF-8, which makes a display show the text after it in
    // reverse, so "txt.exe" would seem to end in "txt".
    QTest::newRow("a file with a right-to-left override")
        << describe({"file\t" + sha256Hex("a") + "\t1\tupdate/\xE2\x80\xAEtxt.exe"}) << controlled;
    QTest::newRow("a patch's path with an escape")
        << describe({CoreRecord, QByteArray(PatchRecord).replace("patches/", "\x1b[2J")}) << controlled;
    // C2 85 is U+0085 in UTF-8, a control character above the ASCII range. The tabs in the search
    // text confine the change to the field of the file to build. That path is then not in the
    // release either, but the control character is the reason expected.
    QTest::newRow("a patch for a path with C1")
        << describe({CoreRecord, QByteArray(PatchRecord).replace("\tupdate/bin/core.dat\t", "\tupdate/bin/core\xC2\x85.dat\t")})
        << controlled;
}

void tst_ReleaseIndex::description()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, refusal);

    QString error;
    const ReleaseIndex index = ReleaseIndex::fromText(text, &error);
    if (!refusal.isEmpty()) {
        QVERIFY(!index.isValid());
        QVERIFY2(error.contains(refusal), qPrintable(error));
        return;
    }
    QVERIFY2(index.isValid(), qPrintable(error));
    QVERIFY(index.describesRelease());
    QCOMPARE(index.version(), Version);
    // The remaining checks are about the records of the first row. The other accepted rows end
    // here, so renaming that row would silently skip them.
    if (QTest::currentDataTag() != QByteArray("files, a deletion and a patch"))
        return;
    QCOMPARE(index.size(), 2);
    QCOMPARE(index.files().first().path, QStringLiteral("update/bin/core.dat"));
    QCOMPARE(index.sizeOf(QStringLiteral("update/tool.exe")), 9);
    QCOMPARE(index.digestOf(QStringLiteral("update/tool.exe")), QString::fromLatin1(sha256Hex(ToolContent)));
    QCOMPARE(index.deletions(), QStringList{"plugins/old.dll"});
    QVERIFY(index.deletes(QStringLiteral("plugins/old.dll")));
    // A patch is looked up by the file it builds and the digest of the version at hand, since it
    // can only be applied to the version it was made from.
    const ReleaseIndex::Patch patch =
        index.patchFor(QStringLiteral("update/bin/core.dat"), QString::fromLatin1(sha256Hex("core 2.0\n")));
    QCOMPARE(patch.path, QStringLiteral("update/patches/bin/core.dat.zst"));
    QCOMPARE(patch.size, 5);
    // The same file with another old digest gets no patch.
    QVERIFY(!index.patchFor(QStringLiteral("update/bin/core.dat"), QString::fromLatin1(sha256Hex("x"))).isValid());
    QVERIFY(index.listsPatch(patch.path));
    // The older index's reader takes none of this for a file list.
    QVERIFY(!ReleaseIndex::fromText(IndexText, &error).describesRelease());
}

// Three versions have to agree: the one in the text, the one in the trusted comment and the one
// the caller asks for. Each refused row makes just one of the first two differ.
void tst_ReleaseIndex::signedDescription_data()
{
    QTest::addColumn<QByteArray>("version");  // the description's own
    QTest::addColumn<QByteArray>("comment");  // the signature's trusted comment
    QTest::addColumn<QString>("refusal");

    QTest::newRow("the version of the release") << QByteArray("2.1") << QByteArray("version 2.1") << "";
    QTest::newRow("a description of another version")
        << QByteArray("2.0") << QByteArray("version 2.1") << "is of version \"2.0\"";
    QTest::newRow("signed for another version")
        << QByteArray("2.1") << QByteArray("version 2.0") << "signed for";
}

// The description's version, the signature's and the manifest's are one.
void tst_ReleaseIndex::signedDescription()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, comment);
    QFETCH(QString, refusal);

    // Each row signs a text of its own, so it makes a new key pair here and passes that public key
    // to fromSigned() instead of using the shared members.
    ReleaseSigner publisher;
    QVERIFY2(publisher.isValid(), qPrintable(publisher.errorString()));
    const QByteArray text = describe({CoreRecord}, version);
    const QByteArray signature = publisher.sign(text, QString::fromLatin1(comment));
    QVERIFY2(!signature.isEmpty(), qPrintable(publisher.errorString()));
    QString error;
    const ReleaseIndex index = ReleaseIndex::fromSigned(text, signature, publisher.publicKey(), Version, &error);
    if (refusal.isEmpty()) {
        QVERIFY2(index.isValid(), qPrintable(error));
        QVERIFY(index.describesRelease());
    } else {
        QVERIFY(!index.isValid());
        QVERIFY2(error.contains(refusal), qPrintable(error));
    }
}

// Runs the tests under a QCoreApplication, as nothing here needs a display.
QTEST_GUILESS_MAIN(tst_ReleaseIndex)
#include "tst_releaseindex.moc"
