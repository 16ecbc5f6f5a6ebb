<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja">
<context>
    <name>MainWindow</name>
    <message>
        <source>Information</source>
        <translation>情報</translation>
    </message>
    <message>
        <source>Kolu's Version is already the latest.</source>
        <translation>Koluは既に最新バージョンです。</translation>
    </message>
</context>
<context>
    <name>ShowUpdateDialog</name>
    <message>
        <source>Action</source>
        <translation>アクション</translation>
    </message>
    <message>
        <source>File</source>
        <translation>ファイル</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>情報</translation>
    </message>
    <message>
        <source>Server errors, can not update</source>
        <translation>サーバエラー、更新することはできません。</translation>
    </message>
    <message>
        <source>Kolu's Version is already the latest.</source>
        <translation>Koluは既に最新バージョンです。</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>ステータス</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>User Is Not Existed.</source>
        <translation>ユーザが存在していされていません。</translation>
    </message>
    <message>
        <source>busying</source>
        <translation>実行しています...</translation>
    </message>
    <message>
        <source>delete</source>
        <translation>削除</translation>
    </message>
    <message>
        <source>done</source>
        <translation>完成</translation>
    </message>
    <message>
        <source>download</source>
        <translation>ダウンロード</translation>
    </message>
    <message>
        <source>downloading</source>
        <translation>ダウンロードしています...</translation>
    </message>
    <message>
        <source>update Kolu...</source>
        <translation>Koluを更新..</translation>
    </message>
    <message>
        <source>%1 of %2 MiB, %3 MiB/s</source>
        <translation>%1 / %2 MiB、%3 MiB/秒</translation>
    </message>
    <message>
        <source>%1 of %2 MiB, %3 MiB/s, %4 s left</source>
        <translation>%1 / %2 MiB、%3 MiB/秒、残り %4 秒</translation>
    </message>
    <message>
        <source>failed</source>
        <translation>失敗</translation>
    </message>
    <message>
        <source>Some files could not be updated. The installed version is unchanged.</source>
        <translation>一部のファイルを更新できませんでした。インストールされているバージョンは変更されていません。</translation>
    </message>
    <message>
        <source>Update steps</source>
        <translation>更新の手順</translation>
    </message>
    <message>
        <source>Transfer</source>
        <translation>転送状況</translation>
    </message>
    <message>
        <source>Items processed</source>
        <translation>処理済みの項目</translation>
    </message>
    <message>
        <source>Result</source>
        <translation>結果</translation>
    </message>
    <message>
        <source>%1 of %2 MiB</source>
        <translation>%1 / %2 MiB</translation>
    </message>
    <message>
        <source>Kolu %1 is now installed. OK starts Kolu.</source>
        <translation>Kolu %1 のインストールが完了しました。OK を押すと Kolu が起動します。</translation>
    </message>
    <message>
        <source>There was nothing to download or delete. Kolu %1 is installed. OK starts Kolu.</source>
        <translation>ダウンロードや削除の必要なファイルはありませんでした。Kolu %1 はインストール済みです。OK を押すと Kolu が起動します。</translation>
    </message>
    <message>
        <source>The update failed. %1 The installed version is unchanged. Details are in the log: %2</source>
        <translation>更新に失敗しました。%1 インストールされているバージョンは変更されていません。詳細はログにあります：%2</translation>
    </message>
    <message>
        <source>Details are in the log: %1</source>
        <translation>詳細はログにあります：%1</translation>
    </message>
    <message>
        <source>The update was stopped. The installed version is unchanged.</source>
        <translation>更新は中止されました。インストールされているバージョンは変更されていません。</translation>
    </message>
    <message>
        <source>The update server's answer could not be used.</source>
        <translation>更新サーバの応答を使用できませんでした。</translation>
    </message>
    <message>
        <source>The download server could not be used.</source>
        <translation>ダウンロードサーバを使用できませんでした。</translation>
    </message>
    <message>
        <source>%1 did not arrive whole from the server.</source>
        <translation>%1 をサーバから完全に受信できませんでした。</translation>
    </message>
    <message>
        <source>A file did not arrive whole from the server.</source>
        <translation>ファイルをサーバから完全に受信できませんでした。</translation>
    </message>
    <message>
        <source>%1 arrived but did not match the release.</source>
        <translation>%1 は受信しましたが、リリースと一致しませんでした。</translation>
    </message>
    <message>
        <source>A file arrived but did not match the release.</source>
        <translation>受信したファイルがリリースと一致しませんでした。</translation>
    </message>
    <message>
        <source>%1 could not be written to the disk.</source>
        <translation>%1 をディスクに書き込めませんでした。</translation>
    </message>
    <message>
        <source>The disk did not take the update's files.</source>
        <translation>更新のファイルをディスクに書き込めませんでした。</translation>
    </message>
    <message>
        <source>%1 is in use by another program.</source>
        <translation>%1 は他のプログラムが使用中です。</translation>
    </message>
    <message>
        <source>Waiting for Kolu to close...</source>
        <translation>Kolu の終了を待っています...</translation>
    </message>
    <message>
        <source>Waiting for %1, in use...</source>
        <translation>%1 が使用中のため待っています...</translation>
    </message>
    <message>
        <source>The release could not be verified.</source>
        <translation>リリースを検証できませんでした。</translation>
    </message>
    <message>
        <source>The update was stopped.</source>
        <translation>更新は中止されました。</translation>
    </message>
</context>
<context>
    <name>UpdateDialog</name>
    <message>
        <source>Ignore</source>
        <translation>無視</translation>
    </message>
    <message>
        <source>Next Time</source>
        <translation>ネクスト·タイム</translation>
    </message>
    <message>
        <source>Kolu</source>
        <translation>Kolu</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>about:blank</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change log</source>
        <translation>変更履歴</translation>
    </message>
</context>
<context>
    <name>PutBackNotice</name>
    <message>
        <source>Kolu %1 could not start, so Kolu %2 was put back.</source>
        <translation>Kolu %1 を起動できなかったため、Kolu %2 に戻しました。</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>情報</translation>
    </message>
    <message>
        <source>Details are in the log: %1</source>
        <translation>詳細はログにあります：%1</translation>
    </message>
</context>
</TS>
