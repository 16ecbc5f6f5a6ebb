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
    <message>
        <source>Update steps</source>
        <translation>更新步骤</translation>
    </message>
    <message>
        <source>Transfer</source>
        <translation>传输进度</translation>
    </message>
    <message>
        <source>Items processed</source>
        <translation>已处理项目</translation>
    </message>
    <message>
        <source>Result</source>
        <translation>结果</translation>
    </message>
    <message>
        <source>%1 of %2 MiB</source>
        <translation>%1 / %2 MiB</translation>
    </message>
    <message>
        <source>Kolu %1 is now installed. OK starts Kolu.</source>
        <translation>Kolu %1 已安装完成。点击“确定”启动 Kolu。</translation>
    </message>
    <message>
        <source>There was nothing to download or delete. Kolu %1 is installed. OK starts Kolu.</source>
        <translation>没有需要下载或删除的文件。Kolu %1 已安装。点击“确定”启动 Kolu。</translation>
    </message>
    <message>
        <source>The update failed. %1 The installed version is unchanged. Details are in the log: %2</source>
        <translation>更新失败。%1 当前安装的版本未改变。详细信息见日志：%2</translation>
    </message>
    <message>
        <source>Details are in the log: %1</source>
        <translation>详细信息见日志：%1</translation>
    </message>
    <message>
        <source>The update was stopped. The installed version is unchanged.</source>
        <translation>更新已停止，当前安装的版本未改变。</translation>
    </message>
    <message>
        <source>The update server's answer could not be used.</source>
        <translation>无法使用更新服务器的应答。</translation>
    </message>
    <message>
        <source>The download server could not be used.</source>
        <translation>无法使用下载服务器。</translation>
    </message>
    <message>
        <source>%1 did not arrive whole from the server.</source>
        <translation>%1 未能从服务器完整下载。</translation>
    </message>
    <message>
        <source>A file did not arrive whole from the server.</source>
        <translation>有文件未能从服务器完整下载。</translation>
    </message>
    <message>
        <source>%1 arrived but did not match the release.</source>
        <translation>%1 已下载，但与发布的版本不符。</translation>
    </message>
    <message>
        <source>A file arrived but did not match the release.</source>
        <translation>有文件已下载，但与发布的版本不符。</translation>
    </message>
    <message>
        <source>%1 could not be written to the disk.</source>
        <translation>%1 无法写入磁盘。</translation>
    </message>
    <message>
        <source>The disk did not take the update's files.</source>
        <translation>磁盘无法写入更新的文件。</translation>
    </message>
    <message>
        <source>%1 is in use by another program.</source>
        <translation>%1 正被其他程序使用。</translation>
    </message>
    <message>
        <source>Waiting for Kolu to close...</source>
        <translation>正在等待 Kolu 关闭...</translation>
    </message>
    <message>
        <source>Waiting for %1, in use...</source>
        <translation>%1 正在使用中，正在等待...</translation>
    </message>
    <message>
        <source>The release could not be verified.</source>
        <translation>无法验证发布的版本。</translation>
    </message>
    <message>
        <source>The update was stopped.</source>
        <translation>更新已停止。</translation>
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
    <message>
        <source>Change log</source>
        <translation>更新日志</translation>
    </message>
</context>
<context>
    <name>PutBackNotice</name>
    <message>
        <source>Kolu %1 could not start, so Kolu %2 was put back.</source>
        <translation>Kolu %1 无法启动，因此已恢复 Kolu %2。</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>消息</translation>
    </message>
    <message>
        <source>Details are in the log: %1</source>
        <translation>详细信息见日志：%1</translation>
    </message>
</context>
</TS>
