<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
    <context>
        <name>MainWindow</name>
        <message>
            <source>appname</source>
            <translation>Tavri助手</translation>
        </message>
        <message>
            <source>check_wifi</source>
            <translation>请检查网络连接是否正常!</translation>
        </message>
        <message>
            <source>main_tab_qr</source>
            <translation>本机二维码</translation>
        </message>
        <message>
            <source>main_tab_backup</source>
            <translation>相册</translation>
        </message>
        <message>
            <source>main_tab_option</source>
            <translation>设置</translation>
        </message>
        <message>
            <source>error_folder</source>
            <translation>无法打开文件夹 %1</translation>
        </message>
    </context>
    <context>
        <name>PairingDialog</name>
        <message>
            <source>main_tab_qr</source>
            <translation>本机二维码</translation>
        </message>
    </context>
    <context>
        <name>AlbumPanel</name>
        <message>
            <source>access_private</source>
            <translation>私人</translation>
        </message>
        <message>
            <source>access_public</source>
            <translation>公共</translation>
        </message>
        <message>
            <source>empty_hint</source>
            <translation>还没有照片。请用手机上的 Tavri 应用扫描配对二维码。</translation>
        </message>
        <message>
            <source>empty_show_qr</source>
            <translation>显示配对二维码</translation>
        </message>
        <message>
            <source>album_empty</source>
            <translation>暂无文件</translation>
        </message>
        <message numerus="yes">
            <source>count_photos</source>
            <translation>
                <numerusform>%n 张照片</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>count_videos</source>
            <translation>
                <numerusform>%n 个视频</numerusform>
            </translation>
        </message>
        <message>
            <source>album_last_arrival</source>
            <translation>最近接收 %1</translation>
        </message>
    </context>
    <context>
        <name>SettingsPanel</name>
        <message>
            <source>dialog_setting_label_root</source>
            <translation>相册保存路径</translation>
        </message>
        <message>
            <source>settings_change_root</source>
            <translation>更改…</translation>
        </message>
        <message>
            <source>settings_free_space</source>
            <translation>可用空间：%1（共 %2）</translation>
        </message>
        <message>
            <source>settings_free_space_unknown</source>
            <translation>可用空间：未知</translation>
        </message>
        <message>
            <source>settings_new_pairing</source>
            <translation>重新生成配对码</translation>
        </message>
        <message>
            <source>settings_new_pairing_confirm</source>
            <translation>生成新的配对码后，所有手机都必须重新扫描才能继续备份，正在进行的传输也会立即中断。确定要生成吗？</translation>
        </message>
        <message>
            <source>settings_new_pairing_yes</source>
            <translation>生成新配对码</translation>
        </message>
        <message>
            <source>settings_cancel</source>
            <translation>取消</translation>
        </message>
        <message>
            <source>settings_new_pairing_failed</source>
            <translation>新的配对码无法保存，原来的配对码仍然有效。</translation>
        </message>
        <message>
            <source>settings_start_at_login</source>
            <translation>登录时自动启动（在后台运行）</translation>
        </message>
        <message>
            <source>settings_open_old_root</source>
            <translation>打开旧文件夹</translation>
        </message>
        <message>
            <source>settings_root_changed</source>
            <translation>新的备份将保存在这里。之前收到的相册仍保留在 %1</translation>
        </message>
        <message>
            <source>settings_root_change_failed</source>
            <translation>无法在 %1 中保存相册：%2</translation>
        </message>
        <message>
            <source>settings_autostart_failed</source>
            <translation>无法修改登录启动项 %1：%2</translation>
        </message>
    </context>
    <context>
        <name>QWidget</name>
        <message>
            <source>form_upload_open_album_root</source>
            <translation>打开相册根目录</translation>
        </message>
        <message>
            <source>form_upload_use_tavri_scan</source>
            <translation>使用手机 [Tavri] 扫描建立连接</translation>
        </message>
        <message>
            <source>address_in_use</source>
            <translation>已有另一个程序在运行中!</translation>
        </message>
    </context>
    <context>
        <name>NetworkStatus</name>
        <message>
            <source>no_network</source>
            <translation>没有网络。请将这台电脑连接到与手机相同的 Wi-Fi。</translation>
        </message>
    </context>
    <context>
        <name>DesktopSession</name>
        <message>
            <source>quit_during_upload</source>
            <translation>%1 正在发送 %2。要退出并停止备份吗？</translation>
        </message>
        <message>
            <source>quit_during_uploads</source>
            <translation>%1 正在发送 %2，另外还有 %3 个文件正在传输。要退出并停止备份吗？</translation>
        </message>
        <message>
            <source>quit</source>
            <translation>退出</translation>
        </message>
        <message>
            <source>keep_running</source>
            <translation>继续运行</translation>
        </message>
        <message>
            <source>background_title</source>
            <translation>Tavri助手仍在运行</translation>
        </message>
        <message>
            <source>background_text</source>
            <translation>备份会在后台继续进行。点击托盘图标可以重新打开窗口，也可以从它的菜单中退出。</translation>
        </message>
        <message>
            <source>port_held_by_service</source>
            <translation>tavri-server 服务已在端口 %1 上接收备份。

如果想改由本窗口接收，请先停止该服务：
systemctl --user stop tavri-server</translation>
        </message>
        <message>
            <source>port_held_by_server</source>
            <translation>tavri-server（进程 %2）已在端口 %1 上接收备份。

如果想改由本窗口接收，请先停止该程序。</translation>
        </message>
        <message>
            <source>show_service_code</source>
            <translation>显示它的配对二维码</translation>
        </message>
        <message>
            <source>try_again</source>
            <translation>重试</translation>
        </message>
    </context>
    <context>
        <name>TrayIcon</name>
        <message>
            <source>tray_show_window</source>
            <translation>显示窗口</translation>
        </message>
        <message>
            <source>tray_pairing_code</source>
            <translation>配对二维码</translation>
        </message>
        <message>
            <source>tray_pause</source>
            <translation>暂停接收</translation>
        </message>
        <message>
            <source>tray_resume</source>
            <translation>继续接收</translation>
        </message>
        <message>
            <source>tray_quit</source>
            <translation>退出</translation>
        </message>
        <message>
            <source>tray_tip_running</source>
            <translation>Tavri助手：正在接收备份</translation>
        </message>
        <message>
            <source>tray_tip_paused</source>
            <translation>Tavri助手：已暂停接收</translation>
        </message>
        <message>
            <source>tray_tip_no_network</source>
            <translation>Tavri助手：没有网络</translation>
        </message>
    </context>
    <context>
        <name>OpenFolder</name>
        <message>
            <source>open_folder_failed</source>
            <translation>没有能打开此文件夹的文件管理器。可以复制它的路径：</translation>
        </message>
    </context>
    <context>
        <name>ActivityBar</name>
        <message>
            <source>activity_receiving</source>
            <translation>正在接收 %1 的 %3（%2）</translation>
        </message>
        <message>
            <source>activity_so_far</source>
            <translation>已收到 %1，共 %2</translation>
        </message>
        <message>
            <source>activity_between_files</source>
            <translation>正在备份 %1 的照片…</translation>
        </message>
        <message>
            <source>activity_last_backup</source>
            <translation>上次备份：%1，%2（%3），%4</translation>
        </message>
        <message numerus="yes">
            <source>count_files</source>
            <translation>
                <numerusform>%n 个文件</numerusform>
            </translation>
        </message>
        <message>
            <source>problems_tooltip</source>
            <translation>最近的问题（点击查看列表）：</translation>
        </message>
        <message>
            <source>problems_title</source>
            <translation>最近的问题</translation>
        </message>
        <message>
            <source>error_disk_full</source>
            <translation>磁盘已满：%2 发来的 %1 未能保存，请清理 %3 所在磁盘的空间</translation>
        </message>
        <message>
            <source>error_broken_off</source>
            <translation>%2 发来的 %1 传输中断，未能保存</translation>
        </message>
        <message>
            <source>error_not_stored</source>
            <translation>无法保存 %2 发来的 %1：写入出错</translation>
        </message>
        <message>
            <source>error_bad_token</source>
            <translation>一台使用旧配对码的手机尝试从 %1 连接：请在手机上重新扫描新的二维码</translation>
        </message>
        <message>
            <source>unknown_address</source>
            <translation>未知地址</translation>
        </message>
    </context>
    <context>
        <name>Notifier</name>
        <message numerus="yes">
            <source>count_photos</source>
            <translation>
                <numerusform>%n 张照片</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>count_videos</source>
            <translation>
                <numerusform>%n 个视频</numerusform>
            </translation>
        </message>
        <message>
            <source>notify_backed_up_both</source>
            <translation>%1：已备份 %2和 %3</translation>
        </message>
        <message>
            <source>notify_backed_up</source>
            <translation>%1：已备份 %2</translation>
        </message>
        <message numerus="yes">
            <source>count_files</source>
            <translation>
                <numerusform>%n 个文件</numerusform>
            </translation>
        </message>
        <message>
            <source>notify_nothing_stored</source>
            <translation>%1：%2未能保存：%3</translation>
        </message>
        <message>
            <source>notify_not_stored</source>
            <translation>，%1未能保存：%2</translation>
        </message>
        <message>
            <source>reason_disk_full</source>
            <translation>磁盘已满</translation>
        </message>
        <message>
            <source>reason_write_error</source>
            <translation>写入出错</translation>
        </message>
        <message>
            <source>reason_broken_off</source>
            <translation>传输中断</translation>
        </message>
        <message>
            <source>reason_separator</source>
            <translation>、</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::ActivityBar</name>
        <message>
            <source>problem_resolved</source>
            <translation>（已解决 %1）</translation>
        </message>
        <message>
            <source>problems_dismiss</source>
            <translation>全部忽略</translation>
        </message>
        <message>
            <source>activity_not_stored_plain</source>
            <translation>；%1未能保存</translation>
        </message>
        <message>
            <source>problems_restore</source>
            <translation>从第二份副本恢复</translation>
        </message>
        <message>
            <source>activity_between_files</source>
            <translation>正在备份 %1 的照片…</translation>
        </message>
        <message>
            <source>activity_last_backup</source>
            <translation>上次备份：%1，%2（%3），%4</translation>
        </message>
        <message>
            <source>activity_receiving</source>
            <translation>正在接收 %1 的 %3（%2）</translation>
        </message>
        <message>
            <source>activity_so_far</source>
            <translation>已收到 %1，共 %2</translation>
        </message>
        <message>
            <source>error_bad_token</source>
            <translation>一台使用旧配对码的手机尝试从 %1 连接：请在手机上重新扫描新的二维码</translation>
        </message>
        <message>
            <source>error_broken_off</source>
            <translation>%2 发来的 %1 传输中断，未能保存</translation>
        </message>
        <message>
            <source>error_disk_full</source>
            <translation>磁盘已满：%2 发来的 %1 未能保存，请清理 %3 所在磁盘的空间</translation>
        </message>
        <message>
            <source>error_not_stored</source>
            <translation>无法保存 %2 发来的 %1：写入出错</translation>
        </message>
        <message>
            <source>problems_title</source>
            <translation>最近的问题</translation>
        </message>
        <message>
            <source>problems_tooltip</source>
            <translation>最近的问题（点击查看列表）：</translation>
        </message>
        <message>
            <source>unknown_address</source>
            <translation>未知地址</translation>
        </message>
        <message>
            <source>activity_not_stored</source>
            <translation>；%1未能保存：%2</translation>
        </message>
        <message>
            <source>activity_paused</source>
            <translation>已暂停接收：手机无法备份（此后已拒绝 %1 次连接）</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::AlbumPanel</name>
        <message>
            <source>access_private</source>
            <translation>私人</translation>
        </message>
        <message>
            <source>access_public</source>
            <translation>公共</translation>
        </message>
        <message>
            <source>album_empty</source>
            <translation>暂无文件</translation>
        </message>
        <message>
            <source>album_last_arrival</source>
            <translation>最近接收 %1</translation>
        </message>
        <message numerus="yes">
            <source>count_photos</source>
            <translation>
                <numerusform>%n 张照片</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>count_videos</source>
            <translation>
                <numerusform>%n 个视频</numerusform>
            </translation>
        </message>
        <message>
            <source>old_library_item</source>
            <translation>在旧文件夹中</translation>
        </message>
        <message>
            <source>old_library_tip</source>
            <translation>%1
只读：新的备份保存在相册文件夹中。</translation>
        </message>
        <message>
            <source>old_library_forget</source>
            <translation>忘记旧文件夹</translation>
        </message>
        <message>
            <source>old_library_forget_tip</source>
            <translation>不再在此显示 %1 中的相册。不会删除任何文件。</translation>
        </message>
        <message>
            <source>old_library_album</source>
            <translation>在旧文件夹中</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::DesktopSession</name>
        <message>
            <source>background_text</source>
            <translation>备份会在后台继续进行。点击托盘图标可以重新打开窗口，也可以从它的菜单中退出。</translation>
        </message>
        <message>
            <source>background_title</source>
            <translation>Tavri助手仍在运行</translation>
        </message>
        <message>
            <source>keep_running</source>
            <translation>继续运行</translation>
        </message>
        <message>
            <source>port_held_by_server</source>
            <translation>tavri-server（进程 %2）已在端口 %1 上接收备份。

如果想改由本窗口接收，请先停止该程序。</translation>
        </message>
        <message>
            <source>port_held_by_service</source>
            <translation>tavri-server 服务已在端口 %1 上接收备份。

如果想改由本窗口接收，请先停止该服务：
systemctl --user stop tavri-server</translation>
        </message>
        <message>
            <source>quit</source>
            <translation>退出</translation>
        </message>
        <message>
            <source>quit_during_upload</source>
            <translation>%1 正在发送 %2。要退出并停止备份吗？</translation>
        </message>
        <message>
            <source>quit_during_uploads</source>
            <translation>%1 正在发送 %2，另外还有 %3 个文件正在传输。要退出并停止备份吗？</translation>
        </message>
        <message>
            <source>show_service_code</source>
            <translation>显示它的配对二维码</translation>
        </message>
        <message>
            <source>try_again</source>
            <translation>重试</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::MainWindow</name>
        <message>
            <source>pairing_new_phone_failed</source>
            <translation>新手机的配对码无法保存，没有做任何更改。</translation>
        </message>
        <message>
            <source>appname</source>
            <translation>Tavri助手</translation>
        </message>
        <message>
            <source>error_folder</source>
            <translation>无法打开文件夹 %1</translation>
        </message>
        <message>
            <source>main_tab_backup</source>
            <translation>相册</translation>
        </message>
        <message>
            <source>main_tab_option</source>
            <translation>设置</translation>
        </message>
        <message>
            <source>main_tab_qr</source>
            <translation>本机二维码</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::PairingDialog</name>
        <message>
            <source>form_upload_use_tavri_scan</source>
            <translation>使用手机 [Tavri] 扫描建立连接</translation>
        </message>
        <message>
            <source>main_tab_qr</source>
            <translation>本机二维码</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::SecondCopyGroup</name>
        <message>
            <source>copy_group_title</source>
            <translation>第二份副本</translation>
        </message>
        <message>
            <source>copy_choose_folder</source>
            <translation>文件夹…</translation>
        </message>
        <message>
            <source>copy_choose_folder_title</source>
            <translation>第二份副本的文件夹（另一块磁盘）</translation>
        </message>
        <message>
            <source>copy_dest_name</source>
            <translation>第二份副本的位置</translation>
        </message>
        <message>
            <source>copy_dest_placeholder</source>
            <translation>文件夹或 REMOTE:PATH</translation>
        </message>
        <message>
            <source>copy_dest_tip</source>
            <translation>另一块磁盘上的文件夹，或您的某个 rclone 远程的 REMOTE:PATH（用 rclone config 设置）。留空：不保留第二份副本。</translation>
        </message>
        <message>
            <source>copy_limit_name</source>
            <translation>带宽限制</translation>
        </message>
        <message>
            <source>copy_limit_placeholder</source>
            <translation>不限制</translation>
        </message>
        <message>
            <source>copy_limit_tip</source>
            <translation>副本的带宽限制，格式同 rclone --bwlimit：4M、512k、10M:1M。留空：不限制。</translation>
        </message>
        <message>
            <source>copy_save</source>
            <translation>保存</translation>
        </message>
        <message>
            <source>copy_now</source>
            <translation>立即复制</translation>
        </message>
        <message>
            <source>copy_last_copy</source>
            <translation>上次复制：%1</translation>
        </message>
        <message>
            <source>copy_last_copy_failed</source>
            <translation>上次复制：%1，失败</translation>
        </message>
        <message>
            <source>copy_last_copy_never</source>
            <translation>上次复制：从未</translation>
        </message>
        <message>
            <source>copy_last_check</source>
            <translation>上次校验：%1，已验证</translation>
        </message>
        <message>
            <source>copy_last_check_failed</source>
            <translation>上次校验：%1，失败</translation>
        </message>
        <message>
            <source>copy_last_check_never</source>
            <translation>上次校验：从未</translation>
        </message>
        <message>
            <source>copy_setting_refused</source>
            <translation>无法在 %1 保留第二份副本：%2</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::SecondCopyStatus</name>
        <message>
            <source>copy_not_set</source>
            <translation>第二份副本：未设置</translation>
        </message>
        <message>
            <source>copy_starting</source>
            <translation>第二份副本：正在复制到 %1…</translation>
        </message>
        <message>
            <source>copy_progress</source>
            <translation>第二份副本：正在复制，%1/%2 个文件，%3/%4（%5%），%6/秒</translation>
        </message>
        <message>
            <source>copy_checking</source>
            <translation>第二份副本：正在校验 %1…</translation>
        </message>
        <message>
            <source>copy_verified</source>
            <translation>第二份副本：已是最新，已验证（%1）</translation>
        </message>
        <message>
            <source>copy_verified_sizes</source>
            <translation>第二份副本：已是最新，已核对大小（%1）</translation>
        </message>
        <message>
            <source>copy_not_run</source>
            <translation>第二份副本：到 %1，尚未运行</translation>
        </message>
        <message>
            <source>copy_failed</source>
            <translation>第二份副本失败：%1</translation>
        </message>
        <message>
            <source>copy_detail</source>
            <translation>（%1）</translation>
        </message>
        <message>
            <source>copy_next_try</source>
            <translation>；将于 %1 重试</translation>
        </message>
        <message>
            <source>copy_reason_not_installed</source>
            <translation>未安装 rclone</translation>
        </message>
        <message>
            <source>copy_reason_unreachable</source>
            <translation>无法访问 %1</translation>
        </message>
        <message>
            <source>copy_reason_authentication</source>
            <translation>%1 拒绝了登录（请检查 rclone config）</translation>
        </message>
        <message>
            <source>copy_reason_full</source>
            <translation>%1 已满</translation>
        </message>
        <message>
            <source>copy_reason_unknown_remote</source>
            <translation>%1 不是您的 rclone 远程</translation>
        </message>
        <message>
            <source>copy_reason_differs</source>
            <translation>%1 上的文件缺失或不同</translation>
        </message>
        <message>
            <source>copy_reason_stopped</source>
            <translation>已停止</translation>
        </message>
        <message>
            <source>copy_reason_other</source>
            <translation>rclone 失败</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::SecondCopyView</name>
        <message>
            <source>restore_running</source>
            <translation>正在从第二份副本恢复 %1…</translation>
        </message>
        <message>
            <source>restore_done</source>
            <translation>已从第二份副本恢复 %1</translation>
        </message>
        <message>
            <source>restore_failed</source>
            <translation>恢复失败：%1</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::SettingsPanel</name>
        <message>
            <source>settings_phones</source>
            <translation>手机…</translation>
        </message>
        <message>
            <source>dialog_setting_label_root</source>
            <translation>相册保存路径</translation>
        </message>
        <message>
            <source>form_upload_open_album_root</source>
            <translation>打开相册根目录</translation>
        </message>
        <message>
            <source>settings_autostart_failed</source>
            <translation>无法修改登录启动项 %1：%2</translation>
        </message>
        <message>
            <source>settings_cancel</source>
            <translation>取消</translation>
        </message>
        <message>
            <source>settings_change_root</source>
            <translation>更改…</translation>
        </message>
        <message>
            <source>settings_free_space</source>
            <translation>可用空间：%1（共 %2）</translation>
        </message>
        <message>
            <source>settings_free_space_unknown</source>
            <translation>可用空间：未知</translation>
        </message>
        <message>
            <source>settings_new_pairing</source>
            <translation>重新生成配对码</translation>
        </message>
        <message>
            <source>settings_new_pairing_confirm</source>
            <translation>生成新的配对码后，所有手机都必须重新扫描才能继续备份，正在进行的传输也会立即中断。确定要生成吗？</translation>
        </message>
        <message>
            <source>settings_new_pairing_failed</source>
            <translation>新的配对码无法保存，原来的配对码仍然有效。</translation>
        </message>
        <message>
            <source>settings_new_pairing_yes</source>
            <translation>生成新配对码</translation>
        </message>
        <message>
            <source>settings_open_old_root</source>
            <translation>打开旧文件夹</translation>
        </message>
        <message>
            <source>settings_root_change_failed</source>
            <translation>无法在 %1 中保存相册：%2</translation>
        </message>
        <message>
            <source>settings_root_changed</source>
            <translation>新的备份将保存在这里。之前收到的相册仍保留在 %1</translation>
        </message>
        <message>
            <source>settings_start_at_login</source>
            <translation>登录时自动启动（在后台运行）</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::TrayIcon</name>
        <message numerus="yes">
            <source>tray_tip_problems</source>
            <translation>
                <numerusform>Tavri助手：%n 个问题，最新的：%1</numerusform>
            </translation>
        </message>
        <message>
            <source>tray_pairing_code</source>
            <translation>配对二维码</translation>
        </message>
        <message>
            <source>tray_pause</source>
            <translation>暂停接收</translation>
        </message>
        <message>
            <source>tray_quit</source>
            <translation>退出</translation>
        </message>
        <message>
            <source>tray_resume</source>
            <translation>继续接收</translation>
        </message>
        <message>
            <source>tray_show_window</source>
            <translation>显示窗口</translation>
        </message>
        <message>
            <source>tray_tip_no_network</source>
            <translation>Tavri助手：没有网络</translation>
        </message>
        <message>
            <source>tray_tip_paused</source>
            <translation>Tavri助手：已暂停接收</translation>
        </message>
        <message>
            <source>tray_tip_running</source>
            <translation>Tavri助手：正在接收备份</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::PhoneListDialog</name>
        <message>
            <source>phones_title</source>
            <translation>手机</translation>
        </message>
        <message>
            <source>phones_col_label</source>
            <translation>名称</translation>
        </message>
        <message>
            <source>phones_col_user</source>
            <translation>用户</translation>
        </message>
        <message>
            <source>phones_col_paired_on</source>
            <translation>配对时间</translation>
        </message>
        <message>
            <source>phones_col_last_seen</source>
            <translation>最近连接</translation>
        </message>
        <message>
            <source>phones_col_received</source>
            <translation>已接收</translation>
        </message>
        <message>
            <source>phones_col_code</source>
            <translation>配对码</translation>
        </message>
        <message>
            <source>phones_shared_switch</source>
            <translation>接受共用配对码</translation>
        </message>
        <message>
            <source>phones_never</source>
            <translation>从未</translation>
        </message>
        <message>
            <source>phones_seen_from</source>
            <translation>%1，来自 %2</translation>
        </message>
        <message>
            <source>phones_not_signed_in</source>
            <translation>（尚未登录）</translation>
        </message>
        <message>
            <source>phones_received_count</source>
            <translation>%1 个文件，%2</translation>
        </message>
        <message>
            <source>phones_own_code</source>
            <translation>独立配对码</translation>
        </message>
        <message>
            <source>phones_shared_row</source>
            <translation>（共用配对码）</translation>
        </message>
        <message>
            <source>phones_shared_code</source>
            <translation>共用</translation>
        </message>
        <message>
            <source>phones_shared_off</source>
            <translation>共用配对码已关闭：只有拥有独立配对码的手机才能连接。</translation>
        </message>
        <message>
            <source>phones_shared_on</source>
            <translation>共用配对码已开启：使用它的手机可以读取所有私密相册。</translation>
        </message>
        <message>
            <source>phones_shared_no_users</source>
            <translation>自本程序启动以来，没有手机使用它登录。</translation>
        </message>
        <message>
            <source>phones_shared_users</source>
            <translation>自本程序启动以来使用它登录的用户：%1。</translation>
        </message>
        <message>
            <source>phones_forget</source>
            <translation>忘记</translation>
        </message>
        <message>
            <source>phones_change_failed</source>
            <translation>手机列表无法保存，没有做任何更改。</translation>
        </message>
        <message>
            <source>phones_label_refused</source>
            <translation>名称不能为空、不能超过 64 字节，也不能与其他手机的名称相同。</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::LibraryMoveDialog</name>
        <message numerus="yes">
            <source>move_library_question</source>
            <translation>
                <numerusform>将这 %1 个文件（%2）移动到新文件夹吗？</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>move_library_continue_question</source>
            <translation>
                <numerusform>继续移动仍在旧文件夹中的 %1 个文件（%2）吗？</numerusform>
            </translation>
        </message>
        <message>
            <source>move_library_detail</source>
            <translation>从 %1
到 %2
移动期间暂停接收手机的备份。每个文件的副本校验无误后才会删除原文件。</translation>
        </message>
        <message>
            <source>move_library_move</source>
            <translation>移动</translation>
        </message>
        <message>
            <source>move_library_keep</source>
            <translation>保留在原处</translation>
        </message>
        <message>
            <source>move_library_cancel</source>
            <translation>取消</translation>
        </message>
        <message>
            <source>move_library_title</source>
            <translation>正在移动相册库</translation>
        </message>
        <message>
            <source>move_library_preparing</source>
            <translation>正在等待进行中的上传结束…</translation>
        </message>
        <message>
            <source>move_library_progress</source>
            <translation>已移动 %1 / %2 个文件（%3 / %4）</translation>
        </message>
        <message>
            <source>move_library_stop</source>
            <translation>停止</translation>
        </message>
        <message>
            <source>move_library_stopping</source>
            <translation>当前文件完成后停止…</translation>
        </message>
        <message>
            <source>move_library_failed</source>
            <translation>无法移动相册库：%1
尚未移动的文件仍保留在旧文件夹中；下次尝试时会继续移动。</translation>
        </message>
        <message numerus="yes">
            <source>move_library_left</source>
            <translation>
                <numerusform>%1 个文件留在 %2：新文件夹中已有同名的不同文件，或无法移动。</numerusform>
            </translation>
        </message>
    </context>
</TS>
