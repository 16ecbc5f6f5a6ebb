<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>Information</source>
        <translation>消息</translation>
    </message>
    <message>
        <source>Kolu's Version is already the latest.</source>
        <translation>Kolu已经是最新版本.</translation>
    </message>
</context>
<context>
    <name>ShowUpdateDialog</name>
    <message>
        <source>Action</source>
        <translation>动作</translation>
    </message>
    <message>
        <source>File</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>消息</translation>
    </message>
    <message>
        <source>Server errors, can not update</source>
        <translation>服务器异常,暂时不能升级.</translation>
    </message>
    <message>
        <source>Kolu's Version is already the latest.</source>
        <translation>Kolu已经是最新版本.</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>升级</translation>
    </message>
    <message>
        <source>User Is Not Existed.</source>
        <translation>用户不存在.</translation>
    </message>
    <message>
        <source>busying</source>
        <translation>正在执行...</translation>
    </message>
    <message>
        <source>delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>done</source>
        <translation>完成</translation>
    </message>
    <message>
        <source>download</source>
        <translation>下载</translation>
    </message>
    <message>
        <source>downloading</source>
        <translation>正在下载..</translation>
    </message>
    <message>
        <source>update Kolu...</source>
        <translation>正在更新Kolu</translation>
    </message>
    <message>
        <source>%1 of %2 MiB, %3 MiB/s</source>
        <translation>%1 / %2 MiB，%3 MiB/秒</translation>
    </message>
    <message>
        <source>%1 of %2 MiB, %3 MiB/s, %4 s left</source>
        <translation>%1 / %2 MiB，%3 MiB/秒，剩余 %4 秒</translation>
    </message>
    <message>
        <source>failed</source>
        <translation>失败</translation>
    </message>
    <message>
        <source>Some files could not be updated. The installed version is unchanged.</source>
        <translation>部分文件更新失败,当前版本未改变.</translation>
    </message>
</context>
<context>
    <name>UpdateDialog</name>
    <message>
        <source>Ignore</source>
        <translation>忽略</translation>
    </message>
    <message>
        <source>Next Time</source>
        <translation>下次</translation>
    </message>
    <message>
        <source>Kolu</source>
        <translation>Kolu</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>升级</translation>
    </message>
    <message>
        <source>about:blank</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
