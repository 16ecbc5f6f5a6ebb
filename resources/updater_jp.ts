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
</context>
</TS>
