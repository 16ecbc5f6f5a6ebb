<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>MainWindow</name>
    <message>
        <source>Information</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Kolu's Version is already the latest.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ShowUpdateDialog</name>
    <message>
        <source>Action</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Information</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server errors, can not update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Kolu's Version is already the latest.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>User Is Not Existed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>busying</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>delete</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>done</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>download</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>downloading</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>update Kolu...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 of %2 MiB, %3 MiB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 of %2 MiB, %3 MiB/s, %4 s left</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>failed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Some files could not be updated. The installed version is unchanged.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update steps</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Transfer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Items processed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Result</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 of %2 MiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Kolu %1 is now installed. OK starts Kolu.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>There was nothing to download or delete. Kolu %1 is installed. OK starts Kolu.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The update failed. %1 The installed version is unchanged. Details are in the log: %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Details are in the log: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The update was stopped. The installed version is unchanged.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The update server's answer could not be used.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The download server could not be used.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 did not arrive whole from the server.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A file did not arrive whole from the server.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 arrived but did not match the release.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A file arrived but did not match the release.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 could not be written to the disk.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The disk did not take the update's files.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 is in use by another program.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Waiting for Kolu to close...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Waiting for %1, in use...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The release could not be verified.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The update was stopped.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>UpdateDialog</name>
    <message>
        <source>Ignore</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Next Time</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Kolu</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>about:blank</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change log</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PutBackNotice</name>
    <message>
        <source>Kolu %1 could not start, so Kolu %2 was put back.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Information</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Details are in the log: %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
