<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
    <context>
        <name>MainWindow</name>
        <message>
            <source>appname</source>
            <translation>Tavri Assistant</translation>
        </message>
        <message>
            <source>check_wifi</source>
            <translation>Can not connect to WIFI, check your network please!</translation>
        </message>
        <message>
            <source>main_tab_qr</source>
            <translation>QR</translation>
        </message>
        <message>
            <source>main_tab_backup</source>
            <translation>Photos</translation>
        </message>
        <message>
            <source>main_tab_option</source>
            <translation>Option</translation>
        </message>
        <message>
            <source>error_folder</source>
            <translation>Cannot open the folder %1</translation>
        </message>
    </context>
    <context>
        <name>PairingDialog</name>
        <message>
            <source>main_tab_qr</source>
            <translation>QR</translation>
        </message>
    </context>
    <context>
        <name>AlbumPanel</name>
        <message>
            <source>access_private</source>
            <translation>Private</translation>
        </message>
        <message>
            <source>access_public</source>
            <translation>Public</translation>
        </message>
        <message>
            <source>empty_hint</source>
            <translation>No photos yet. Scan the pairing code with the Tavri app.</translation>
        </message>
        <message>
            <source>empty_show_qr</source>
            <translation>Show pairing code</translation>
        </message>
        <message>
            <source>album_empty</source>
            <translation>no files yet</translation>
        </message>
        <message numerus="yes">
            <source>count_photos</source>
            <translation>
                <numerusform>%n photo</numerusform>
                <numerusform>%n photos</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>count_videos</source>
            <translation>
                <numerusform>%n video</numerusform>
                <numerusform>%n videos</numerusform>
            </translation>
        </message>
        <message>
            <source>album_last_arrival</source>
            <translation>last %1</translation>
        </message>
        <message>
            <source>album_column_name</source>
            <translation>Album</translation>
        </message>
        <message>
            <source>album_column_contents</source>
            <translation>Contents</translation>
        </message>
        <message>
            <source>grid_hint</source>
            <translation>Select an album to see its photos.</translation>
        </message>
    </context>
    <context>
        <name>SettingsPanel</name>
        <message>
            <source>dialog_setting_label_root</source>
            <translation>album save path</translation>
        </message>
        <message>
            <source>settings_change_root</source>
            <translation>Change…</translation>
        </message>
        <message>
            <source>settings_free_space</source>
            <translation>Free space: %1 of %2</translation>
        </message>
        <message>
            <source>settings_free_space_unknown</source>
            <translation>Free space: unknown</translation>
        </message>
        <message>
            <source>settings_new_pairing</source>
            <translation>New pairing code</translation>
        </message>
        <message>
            <source>settings_new_pairing_confirm</source>
            <translation>Every phone will have to scan the new code before it can back up again, and transfers in progress stop now. Draw a new pairing code?</translation>
        </message>
        <message>
            <source>settings_new_pairing_yes</source>
            <translation>Draw a new code</translation>
        </message>
        <message>
            <source>settings_cancel</source>
            <translation>Cancel</translation>
        </message>
        <message>
            <source>settings_new_pairing_failed</source>
            <translation>The new pairing code could not be saved. The old code stays valid.</translation>
        </message>
        <message>
            <source>settings_start_at_login</source>
            <translation>Start at login (in the background)</translation>
        </message>
        <message>
            <source>settings_open_old_root</source>
            <translation>Open old folder</translation>
        </message>
        <message>
            <source>settings_root_changed</source>
            <translation>New backups are stored here. Albums received before stay in %1</translation>
        </message>
        <message>
            <source>settings_root_change_failed</source>
            <translation>%1 cannot hold the albums: %2</translation>
        </message>
        <message>
            <source>settings_autostart_failed</source>
            <translation>The start-at-login entry %1 could not be changed: %2</translation>
        </message>
    </context>
    <context>
        <name>QWidget</name>
        <message>
            <source>form_upload_open_album_root</source>
            <translation>Open Album Root Dir</translation>
        </message>
        <message>
            <source>form_upload_use_tavri_scan</source>
            <translation>scan QR by tavri</translation>
        </message>
        <message>
            <source>address_in_use</source>
            <translation>Another instance is running!</translation>
        </message>
    </context>
    <context>
        <name>NetworkStatus</name>
        <message>
            <source>no_network</source>
            <translation>No network. Connect this computer to the same Wi-Fi as your phone.</translation>
        </message>
    </context>
    <context>
        <name>DesktopSession</name>
        <message>
            <source>quit_during_upload</source>
            <translation>%1 is sending %2. Quit and stop the backup?</translation>
        </message>
        <message>
            <source>quit_during_uploads</source>
            <translation>%1 is sending %2, and %3 more uploads are running. Quit and stop the backup?</translation>
        </message>
        <message>
            <source>quit</source>
            <translation>Quit</translation>
        </message>
        <message>
            <source>keep_running</source>
            <translation>Keep running</translation>
        </message>
        <message>
            <source>background_title</source>
            <translation>Tavri Assistant is still running</translation>
        </message>
        <message>
            <source>background_text</source>
            <translation>Backups go on in the background. Click the tray icon to open the window again, or quit from its menu.</translation>
        </message>
        <message>
            <source>port_held_by_service</source>
            <translation>The tavri-server service is already receiving backups on port %1.

To receive them in this window instead, stop the service:
systemctl --user stop tavri-server</translation>
        </message>
        <message>
            <source>port_held_by_server</source>
            <translation>tavri-server (process %2) is already receiving backups on port %1.

To receive them in this window instead, stop that program first.</translation>
        </message>
        <message>
            <source>show_service_code</source>
            <translation>Show its pairing code</translation>
        </message>
        <message>
            <source>try_again</source>
            <translation>Try again</translation>
        </message>
    </context>
    <context>
        <name>TrayIcon</name>
        <message>
            <source>tray_show_window</source>
            <translation>Show window</translation>
        </message>
        <message>
            <source>tray_pairing_code</source>
            <translation>Pairing code</translation>
        </message>
        <message>
            <source>tray_pause</source>
            <translation>Pause receiving</translation>
        </message>
        <message>
            <source>tray_resume</source>
            <translation>Resume receiving</translation>
        </message>
        <message>
            <source>tray_quit</source>
            <translation>Quit</translation>
        </message>
        <message>
            <source>tray_tip_running</source>
            <translation>Tavri Assistant: receiving backups</translation>
        </message>
        <message>
            <source>tray_tip_paused</source>
            <translation>Tavri Assistant: receiving paused</translation>
        </message>
        <message>
            <source>tray_tip_no_network</source>
            <translation>Tavri Assistant: no network</translation>
        </message>
    </context>
    <context>
        <name>OpenFolder</name>
        <message>
            <source>open_folder_failed</source>
            <translation>No file manager could open this folder. You can copy its path:</translation>
        </message>
        <message>
            <source>open_file_failed</source>
            <translation>No program could open this file. You can copy its path:</translation>
        </message>
        <message>
            <source>path_field_name</source>
            <translation>Path</translation>
        </message>
        <message>
            <source>path_field_description</source>
            <translation>The full path, selected; Ctrl+C copies it</translation>
        </message>
        <message>
            <source>copy_path</source>
            <translation>Copy path</translation>
        </message>
        <message>
            <source>copy_path_description</source>
            <translation>Copies the path to the clipboard</translation>
        </message>
        <message>
            <source>close_description</source>
            <translation>Closes this message</translation>
        </message>
    </context>
    <context>
        <name>ActivityBar</name>
        <message>
            <source>activity_receiving</source>
            <translation>Receiving %3 from %1 (%2)</translation>
        </message>
        <message>
            <source>activity_so_far</source>
            <translation>%1, %2 so far</translation>
        </message>
        <message>
            <source>activity_between_files</source>
            <translation>Backing up from %1…</translation>
        </message>
        <message>
            <source>activity_last_backup</source>
            <translation>Last backup: %1, %2 (%3), %4</translation>
        </message>
        <message numerus="yes">
            <source>count_files</source>
            <translation>
                <numerusform>%n file</numerusform>
                <numerusform>%n files</numerusform>
            </translation>
        </message>
        <message>
            <source>problems_tooltip</source>
            <translation>Recent problems (click to see the list):</translation>
        </message>
        <message>
            <source>problems_title</source>
            <translation>Recent problems</translation>
        </message>
        <message>
            <source>error_disk_full</source>
            <translation>Disk full: %1 from %2 was not stored; free space on %3</translation>
        </message>
        <message>
            <source>error_broken_off</source>
            <translation>%1 from %2 was cut off before it was complete and was not stored</translation>
        </message>
        <message>
            <source>error_not_stored</source>
            <translation>Could not store %1 from %2: write error</translation>
        </message>
        <message>
            <source>error_bad_token</source>
            <translation>A phone with an old pairing code tried to connect from %1: scan the new code</translation>
        </message>
        <message>
            <source>unknown_address</source>
            <translation>an unknown address</translation>
        </message>
    </context>
    <context>
        <name>Notifier</name>
        <message numerus="yes">
            <source>count_photos</source>
            <translation>
                <numerusform>%n photo</numerusform>
                <numerusform>%n photos</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>count_videos</source>
            <translation>
                <numerusform>%n video</numerusform>
                <numerusform>%n videos</numerusform>
            </translation>
        </message>
        <message>
            <source>notify_backed_up_both</source>
            <translation>%1: %2 and %3 backed up</translation>
        </message>
        <message>
            <source>notify_backed_up</source>
            <translation>%1: %2 backed up</translation>
        </message>
        <message numerus="yes">
            <source>count_files</source>
            <translation>
                <numerusform>%n file</numerusform>
                <numerusform>%n files</numerusform>
            </translation>
        </message>
        <message>
            <source>notify_nothing_stored</source>
            <translation>%1: %2 not stored: %3</translation>
        </message>
        <message>
            <source>notify_not_stored</source>
            <translation>, %1 not stored: %2</translation>
        </message>
        <message>
            <source>reason_disk_full</source>
            <translation>disk full</translation>
        </message>
        <message>
            <source>reason_write_error</source>
            <translation>write error</translation>
        </message>
        <message>
            <source>reason_broken_off</source>
            <translation>cut off before complete</translation>
        </message>
        <message>
            <source>reason_separator</source>
            <translation>, </translation>
        </message>
    </context>
    <context>
        <name>tavri::app::ActivityBar</name>
        <message>
            <source>problem_resolved</source>
            <translation> (resolved %1)</translation>
        </message>
        <message>
            <source>problems_dismiss</source>
            <translation>Dismiss all</translation>
        </message>
        <message>
            <source>activity_not_stored_plain</source>
            <translation>; %1 not stored</translation>
        </message>
        <message>
            <source>problems_restore</source>
            <translation>Restore from second copy</translation>
        </message>
        <message>
            <source>activity_between_files</source>
            <translation>Backing up from %1…</translation>
        </message>
        <message>
            <source>activity_last_backup</source>
            <translation>Last backup: %1, %2 (%3), %4</translation>
        </message>
        <message>
            <source>activity_receiving</source>
            <translation>Receiving %3 from %1 (%2)</translation>
        </message>
        <message>
            <source>activity_so_far</source>
            <translation>%1, %2 so far</translation>
        </message>
        <message>
            <source>error_bad_token</source>
            <translation>A phone with an old pairing code tried to connect from %1: scan the new code</translation>
        </message>
        <message>
            <source>error_broken_off</source>
            <translation>%1 from %2 was cut off before it was complete and was not stored</translation>
        </message>
        <message>
            <source>error_disk_full</source>
            <translation>Disk full: %1 from %2 was not stored; free space on %3</translation>
        </message>
        <message>
            <source>error_not_stored</source>
            <translation>Could not store %1 from %2: write error</translation>
        </message>
        <message>
            <source>problems_title</source>
            <translation>Recent problems</translation>
        </message>
        <message>
            <source>problems_tooltip</source>
            <translation>Recent problems (click to see the list):</translation>
        </message>
        <message>
            <source>unknown_address</source>
            <translation>an unknown address</translation>
        </message>
        <message>
            <source>activity_not_stored</source>
            <translation>; %1 not stored: %2</translation>
        </message>
        <message>
            <source>activity_paused</source>
            <translation>Receiving is paused: phones cannot back up (%1 refused since)</translation>
        </message>
        <message>
            <source>progress_name</source>
            <translation>Backup progress</translation>
        </message>
        <message>
            <source>problems_name</source>
            <translation>Problems</translation>
        </message>
        <message>
            <source>problems_description</source>
            <translation>Shows the list of problems seen since the start</translation>
        </message>
        <message>
            <source>progress_description</source>
            <translation>How much of the file being received has arrived</translation>
        </message>
        <message>
            <source>activity_status_description</source>
            <translation>What the phones are sending now, or the last backup</translation>
        </message>
        <message>
            <source>problems_list_description</source>
            <translation>The problems seen, newest last; a resolved one says when it ended</translation>
        </message>
        <message>
            <source>problems_dismiss_description</source>
            <translation>Marks every open problem as resolved</translation>
        </message>
        <message>
            <source>problems_restore_description</source>
            <translation>Restores the file of the problem on the cursor's line from the second copy</translation>
        </message>
        <message>
            <source>problems_close_description</source>
            <translation>Closes the list</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::AlbumPanel</name>
        <message>
            <source>access_private</source>
            <translation>Private</translation>
        </message>
        <message>
            <source>access_public</source>
            <translation>Public</translation>
        </message>
        <message>
            <source>album_empty</source>
            <translation>no files yet</translation>
        </message>
        <message>
            <source>album_last_arrival</source>
            <translation>last %1</translation>
        </message>
        <message numerus="yes">
            <source>count_photos</source>
            <translation>
                <numerusform>%n photo</numerusform>
                <numerusform>%n photos</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>count_videos</source>
            <translation>
                <numerusform>%n video</numerusform>
                <numerusform>%n videos</numerusform>
            </translation>
        </message>
        <message>
            <source>old_library_item</source>
            <translation>In the old folder</translation>
        </message>
        <message>
            <source>old_library_tip</source>
            <translation>%1
Read-only: new backups go to the album folder.</translation>
        </message>
        <message>
            <source>old_library_forget</source>
            <translation>Forget old folder</translation>
        </message>
        <message>
            <source>old_library_forget_tip</source>
            <translation>Stop showing the albums of %1 here. Nothing is deleted.</translation>
        </message>
        <message>
            <source>old_library_album</source>
            <translation>in the old folder</translation>
        </message>
        <message>
            <source>empty_show_qr_description</source>
            <translation>Shows the QR code the phone app scans to connect</translation>
        </message>
        <message>
            <source>menu_open</source>
            <translation>Open</translation>
        </message>
        <message>
            <source>menu_open_folder</source>
            <translation>Open folder</translation>
        </message>
        <message>
            <source>menu_copy_path</source>
            <translation>Copy path</translation>
        </message>
        <message>
            <source>tree_name</source>
            <translation>Albums</translation>
        </message>
        <message>
            <source>tree_description</source>
            <translation>Phones, their private and public albums; select one to see its photos, Enter opens its folder</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::DesktopSession</name>
        <message>
            <source>catalogue_rebuilt</source>
            <translation>The library's catalogue could not be read and had no usable copy. It was rebuilt from the files: a file damaged before now is taken as it is found, so it cannot be told from a whole one.</translation>
        </message>
        <message>
            <source>catalogue_restored_from_copy</source>
            <translation>The library's catalogue could not be read. Its last copy was put in its place and brought up to date from the files; known damage stays damage.</translation>
        </message>
        <message>
            <source>background_text</source>
            <translation>Backups go on in the background. Click the tray icon to open the window again, or quit from its menu.</translation>
        </message>
        <message>
            <source>background_title</source>
            <translation>Tavri Assistant is still running</translation>
        </message>
        <message>
            <source>keep_running</source>
            <translation>Keep running</translation>
        </message>
        <message>
            <source>port_held_by_server</source>
            <translation>tavri-server (process %2) is already receiving backups on port %1.

To receive them in this window instead, stop that program first.</translation>
        </message>
        <message>
            <source>port_held_by_service</source>
            <translation>The tavri-server service is already receiving backups on port %1.

To receive them in this window instead, stop the service:
systemctl --user stop tavri-server</translation>
        </message>
        <message>
            <source>quit</source>
            <translation>Quit</translation>
        </message>
        <message>
            <source>quit_during_upload</source>
            <translation>%1 is sending %2. Quit and stop the backup?</translation>
        </message>
        <message>
            <source>quit_during_uploads</source>
            <translation>%1 is sending %2, and %3 more uploads are running. Quit and stop the backup?</translation>
        </message>
        <message>
            <source>show_service_code</source>
            <translation>Show its pairing code</translation>
        </message>
        <message>
            <source>try_again</source>
            <translation>Try again</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::MainWindow</name>
        <message>
            <source>error_album_folder_missing</source>
            <translation>The album folder %1 is not there (is the disk connected?)</translation>
        </message>
        <message>
            <source>pairing_new_phone_failed</source>
            <translation>The new phone's pairing code could not be saved. Nothing was changed.</translation>
        </message>
        <message>
            <source>appname</source>
            <translation>Tavri Assistant</translation>
        </message>
        <message>
            <source>error_folder</source>
            <translation>Cannot open the folder %1</translation>
        </message>
        <message>
            <source>main_tab_backup</source>
            <translation>Photos</translation>
        </message>
        <message>
            <source>main_tab_option</source>
            <translation>Option</translation>
        </message>
        <message>
            <source>main_tab_qr</source>
            <translation>QR</translation>
        </message>
        <message>
            <source>qr_button_name</source>
            <translation>Pairing QR code</translation>
        </message>
        <message>
            <source>qr_button_description</source>
            <translation>Opens the QR code a phone scans to connect</translation>
        </message>
        <message>
            <source>main_tab_backup_description</source>
            <translation>Your phones' albums and their photos</translation>
        </message>
        <message>
            <source>main_tab_option_description</source>
            <translation>The album folder, pairing, start at login and the second copy</translation>
        </message>
        <message>
            <source>main_tab_scroll_description</source>
            <translation>Shows the tabs that do not fit</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::PairingDialog</name>
        <message>
            <source>form_upload_use_tavri_scan</source>
            <translation>scan QR by tavri</translation>
        </message>
        <message>
            <source>main_tab_qr</source>
            <translation>QR</translation>
        </message>
        <message>
            <source>qr_code_name</source>
            <translation>Pairing QR code</translation>
        </message>
        <message>
            <source>qr_address_description</source>
            <translation>Address and port of this computer</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::SecondCopyGroup</name>
        <message>
            <source>copy_group_title</source>
            <translation>Second copy</translation>
        </message>
        <message>
            <source>copy_choose_folder</source>
            <translation>Folder…</translation>
        </message>
        <message>
            <source>copy_choose_folder_title</source>
            <translation>Folder for the second copy (another disk)</translation>
        </message>
        <message>
            <source>copy_dest_name</source>
            <translation>Second copy destination</translation>
        </message>
        <message>
            <source>copy_dest_placeholder</source>
            <translation>Folder or REMOTE:PATH</translation>
        </message>
        <message>
            <source>copy_dest_tip</source>
            <translation>A folder on another disk, or REMOTE:PATH of one of your rclone remotes (set up with rclone config). Empty: no second copy.</translation>
        </message>
        <message>
            <source>copy_limit_name</source>
            <translation>Bandwidth limit</translation>
        </message>
        <message>
            <source>copy_limit_placeholder</source>
            <translation>no limit</translation>
        </message>
        <message>
            <source>copy_limit_tip</source>
            <translation>Bandwidth limit of the copy, as rclone --bwlimit takes it: 4M, 512k, 10M:1M. Empty: no limit.</translation>
        </message>
        <message>
            <source>copy_save</source>
            <translation>Save</translation>
        </message>
        <message>
            <source>copy_now</source>
            <translation>Copy now</translation>
        </message>
        <message>
            <source>copy_last_copy</source>
            <translation>Last copy: %1</translation>
        </message>
        <message>
            <source>copy_last_copy_failed</source>
            <translation>Last copy: %1, failed</translation>
        </message>
        <message>
            <source>copy_last_copy_never</source>
            <translation>Last copy: never</translation>
        </message>
        <message>
            <source>copy_last_check</source>
            <translation>Last check: %1, verified</translation>
        </message>
        <message>
            <source>copy_last_check_failed</source>
            <translation>Last check: %1, failed</translation>
        </message>
        <message>
            <source>copy_last_check_never</source>
            <translation>Last check: never</translation>
        </message>
        <message>
            <source>copy_setting_refused</source>
            <translation>The second copy cannot be kept at %1: %2</translation>
        </message>
        <message>
            <source>copy_dest_list_name</source>
            <translation>Your rclone remotes</translation>
        </message>
        <message>
            <source>copy_dest_list_description</source>
            <translation>Pick one and add :PATH</translation>
        </message>
        <message>
            <source>copy_choose_folder_description</source>
            <translation>Chooses a folder on another disk for the second copy</translation>
        </message>
        <message>
            <source>copy_save_description</source>
            <translation>Checks and saves the destination and the limit</translation>
        </message>
        <message>
            <source>copy_now_description</source>
            <translation>Copies the new files to the second copy now</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::SecondCopyStatus</name>
        <message>
            <source>copy_not_set</source>
            <translation>Second copy: not set</translation>
        </message>
        <message>
            <source>copy_starting</source>
            <translation>Second copy: copying to %1…</translation>
        </message>
        <message>
            <source>copy_progress</source>
            <translation>Second copy: copying, %1 of %2 files, %3 of %4 (%5%), %6/s</translation>
        </message>
        <message>
            <source>copy_checking</source>
            <translation>Second copy: checking %1…</translation>
        </message>
        <message>
            <source>copy_verified</source>
            <translation>Second copy: up to date, verified (%1)</translation>
        </message>
        <message>
            <source>copy_verified_sizes</source>
            <translation>Second copy: up to date, sizes checked (%1)</translation>
        </message>
        <message>
            <source>copy_not_run</source>
            <translation>Second copy: to %1, not run yet</translation>
        </message>
        <message>
            <source>copy_failed</source>
            <translation>Second copy failed: %1</translation>
        </message>
        <message>
            <source>copy_detail</source>
            <translation> (%1)</translation>
        </message>
        <message>
            <source>copy_next_try</source>
            <translation>; next try at %1</translation>
        </message>
        <message>
            <source>copy_reason_not_installed</source>
            <translation>rclone is not installed</translation>
        </message>
        <message>
            <source>copy_reason_unreachable</source>
            <translation>%1 cannot be reached</translation>
        </message>
        <message>
            <source>copy_reason_authentication</source>
            <translation>%1 refused the sign-in (see rclone config)</translation>
        </message>
        <message>
            <source>copy_reason_full</source>
            <translation>%1 is full</translation>
        </message>
        <message>
            <source>copy_reason_unknown_remote</source>
            <translation>%1 is not one of your rclone remotes</translation>
        </message>
        <message>
            <source>copy_reason_differs</source>
            <translation>files on %1 are missing or differ</translation>
        </message>
        <message>
            <source>copy_reason_stalled</source>
            <translation>%1 stalled: no data for %2 s</translation>
        </message>
        <message>
            <source>copy_reason_no_catalogue</source>
            <translation>no catalogue is open, so nothing is known to copy</translation>
        </message>
        <message>
            <source>copy_not_verified</source>
            <translation>Second copy: copied to %1 (%2), %3 files not verified yet</translation>
        </message>
        <message>
            <source>copy_reason_dest_missing</source>
            <translation>The second copy at %1 is not there (is the disk connected?)</translation>
        </message>
        <message>
            <source>copy_reason_dest_other</source>
            <translation>The second copy at %1 belongs to another library</translation>
        </message>
        <message>
            <source>copy_reason_stopped</source>
            <translation>stopped</translation>
        </message>
        <message>
            <source>copy_reason_other</source>
            <translation>rclone failed</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::SecondCopyView</name>
        <message>
            <source>restore_running</source>
            <translation>Restoring %1 from the second copy…</translation>
        </message>
        <message>
            <source>restore_done</source>
            <translation>Restored %1 from the second copy</translation>
        </message>
        <message>
            <source>restore_failed</source>
            <translation>Restore failed: %1</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::SettingsPanel</name>
        <message>
            <source>settings_phones</source>
            <translation>Phones…</translation>
        </message>
        <message>
            <source>dialog_setting_label_root</source>
            <translation>album save path</translation>
        </message>
        <message>
            <source>form_upload_open_album_root</source>
            <translation>Open Album Root Dir</translation>
        </message>
        <message>
            <source>settings_autostart_failed</source>
            <translation>The start-at-login entry %1 could not be changed: %2</translation>
        </message>
        <message>
            <source>settings_cancel</source>
            <translation>Cancel</translation>
        </message>
        <message>
            <source>settings_change_root</source>
            <translation>Change…</translation>
        </message>
        <message>
            <source>settings_free_space</source>
            <translation>Free space: %1 of %2</translation>
        </message>
        <message>
            <source>settings_free_space_unknown</source>
            <translation>Free space: unknown</translation>
        </message>
        <message>
            <source>settings_new_pairing</source>
            <translation>New pairing code</translation>
        </message>
        <message>
            <source>settings_new_pairing_confirm</source>
            <translation>Every phone will have to scan the new code before it can back up again, and transfers in progress stop now. Draw a new pairing code?</translation>
        </message>
        <message>
            <source>settings_new_pairing_failed</source>
            <translation>The new pairing code could not be saved. The old code stays valid.</translation>
        </message>
        <message>
            <source>settings_new_pairing_yes</source>
            <translation>Draw a new code</translation>
        </message>
        <message>
            <source>settings_open_old_root</source>
            <translation>Open old folder</translation>
        </message>
        <message>
            <source>settings_root_change_failed</source>
            <translation>%1 cannot hold the albums: %2</translation>
        </message>
        <message>
            <source>settings_root_changed</source>
            <translation>New backups are stored here. Albums received before stay in %1</translation>
        </message>
        <message>
            <source>settings_start_at_login</source>
            <translation>Start at login (in the background)</translation>
        </message>
        <message>
            <source>settings_root_name</source>
            <translation>Album folder</translation>
        </message>
        <message>
            <source>settings_root_description</source>
            <translation>The folder where the phones' photos and videos are stored</translation>
        </message>
        <message>
            <source>settings_change_root_description</source>
            <translation>Chooses another folder for the albums; the files can move along</translation>
        </message>
        <message>
            <source>settings_open_album_description</source>
            <translation>Opens the folder with the phones' albums in the file manager</translation>
        </message>
        <message>
            <source>settings_new_pairing_description</source>
            <translation>Draws a new shared pairing code; phones paired with the old one must scan again</translation>
        </message>
        <message>
            <source>settings_phones_description</source>
            <translation>Lists the paired phones; a phone's code can be ended there</translation>
        </message>
        <message>
            <source>settings_autostart_description</source>
            <translation>Starts the assistant in the background when you log in</translation>
        </message>
        <message>
            <source>settings_open_old_root_description</source>
            <translation>Opens the folder with the albums received before the change</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::TrayIcon</name>
        <message numerus="yes">
            <source>tray_tip_problems</source>
            <translation>
                <numerusform>Tavri Assistant: %n problem: %1</numerusform>
                <numerusform>Tavri Assistant: %n problems, the newest: %1</numerusform>
            </translation>
        </message>
        <message>
            <source>tray_pairing_code</source>
            <translation>Pairing code</translation>
        </message>
        <message>
            <source>tray_pause</source>
            <translation>Pause receiving</translation>
        </message>
        <message>
            <source>tray_quit</source>
            <translation>Quit</translation>
        </message>
        <message>
            <source>tray_resume</source>
            <translation>Resume receiving</translation>
        </message>
        <message>
            <source>tray_show_window</source>
            <translation>Show window</translation>
        </message>
        <message>
            <source>tray_tip_no_network</source>
            <translation>Tavri Assistant: no network</translation>
        </message>
        <message>
            <source>tray_tip_paused</source>
            <translation>Tavri Assistant: receiving paused</translation>
        </message>
        <message>
            <source>tray_tip_running</source>
            <translation>Tavri Assistant: receiving backups</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::PhoneListDialog</name>
        <message>
            <source>phones_title</source>
            <translation>Phones</translation>
        </message>
        <message>
            <source>phones_col_label</source>
            <translation>Label</translation>
        </message>
        <message>
            <source>phones_col_user</source>
            <translation>User key</translation>
        </message>
        <message>
            <source>phones_col_paired_on</source>
            <translation>Paired on</translation>
        </message>
        <message>
            <source>phones_col_last_seen</source>
            <translation>Last seen</translation>
        </message>
        <message>
            <source>phones_col_received</source>
            <translation>Received</translation>
        </message>
        <message>
            <source>phones_col_code</source>
            <translation>Code</translation>
        </message>
        <message>
            <source>phones_shared_switch</source>
            <translation>Accept the shared pairing code</translation>
        </message>
        <message>
            <source>phones_never</source>
            <translation>never</translation>
        </message>
        <message>
            <source>phones_seen_from</source>
            <translation>%1 from %2</translation>
        </message>
        <message>
            <source>phones_not_signed_in</source>
            <translation>(not signed in yet)</translation>
        </message>
        <message>
            <source>phones_received_count</source>
            <translation>%1 files, %2</translation>
        </message>
        <message>
            <source>phones_own_code</source>
            <translation>its own</translation>
        </message>
        <message>
            <source>phones_shared_row</source>
            <translation>(shared code)</translation>
        </message>
        <message>
            <source>phones_shared_code</source>
            <translation>shared</translation>
        </message>
        <message>
            <source>phones_shared_off</source>
            <translation>The shared pairing code is off: only phones with a code of their own can connect.</translation>
        </message>
        <message>
            <source>phones_shared_on</source>
            <translation>The shared pairing code is on: phones using it can read every private album.</translation>
        </message>
        <message>
            <source>phones_shared_no_users</source>
            <translation>No phone has signed in with it since this program started.</translation>
        </message>
        <message>
            <source>phones_shared_users</source>
            <translation>Users signed in with it since this program started: %1.</translation>
        </message>
        <message>
            <source>phones_forget</source>
            <translation>Forget</translation>
        </message>
        <message>
            <source>phones_change_failed</source>
            <translation>The phone list could not be saved. Nothing was changed.</translation>
        </message>
        <message>
            <source>phones_label_refused</source>
            <translation>A label must not be empty, longer than 64 bytes or the label of another phone.</translation>
        </message>
        <message>
            <source>phones_table_name</source>
            <translation>Paired phones</translation>
        </message>
        <message>
            <source>phones_table_description</source>
            <translation>One row per phone; its label can be edited (F2)</translation>
        </message>
        <message>
            <source>phones_forget_name</source>
            <translation>Forget %1</translation>
        </message>
        <message>
            <source>phones_forget_description</source>
            <translation>Ends this phone's pairing code at once</translation>
        </message>
        <message>
            <source>phones_shared_switch_description</source>
            <translation>Lets phones sign in with the shared pairing code</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::LibraryMoveDialog</name>
        <message>
            <source>move_library_no_room</source>
            <translation>The library was not moved: %1.
Nothing has changed; free some room in the new folder or choose another.</translation>
        </message>
        <message>
            <source>move_pending_text</source>
            <translation>A move of the library from %1 to %2 did not end.</translation>
        </message>
        <message>
            <source>move_pending_failed</source>
            <translation>It failed: %1
Finish the move, move the files already moved back to the old folder, or leave them where they are (both folders keep their files).</translation>
        </message>
        <message>
            <source>move_pending_stopped</source>
            <translation>It was stopped. Finish the move, move the files already moved back to the old folder, or leave them where they are (both folders keep their files).</translation>
        </message>
        <message>
            <source>move_pending_finish</source>
            <translation>Finish the move</translation>
        </message>
        <message>
            <source>move_pending_back</source>
            <translation>Move the files back</translation>
        </message>
        <message>
            <source>move_pending_leave</source>
            <translation>Leave them where they are</translation>
        </message>
        <message numerus="yes">
            <source>move_library_question</source>
            <translation>
                <numerusform>Move the %1 file (%2) to the new folder?</numerusform>
                <numerusform>Move the %1 files (%2) to the new folder?</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>move_library_continue_question</source>
            <translation>
                <numerusform>Continue moving the %1 file (%2) still in the old folder?</numerusform>
                <numerusform>Continue moving the %1 files (%2) still in the old folder?</numerusform>
            </translation>
        </message>
        <message>
            <source>move_library_detail</source>
            <translation>From %1
to %2
Receiving from phones waits while they move. Nothing is removed before its copy has been checked.</translation>
        </message>
        <message>
            <source>move_library_move</source>
            <translation>Move</translation>
        </message>
        <message>
            <source>move_library_keep</source>
            <translation>Keep them where they are</translation>
        </message>
        <message>
            <source>move_library_cancel</source>
            <translation>Cancel</translation>
        </message>
        <message>
            <source>move_library_title</source>
            <translation>Moving the library</translation>
        </message>
        <message>
            <source>move_library_preparing</source>
            <translation>Waiting for the uploads in progress to end…</translation>
        </message>
        <message>
            <source>move_library_progress</source>
            <translation>Moved %1 of %2 files (%3 of %4)</translation>
        </message>
        <message>
            <source>move_library_stop</source>
            <translation>Stop</translation>
        </message>
        <message>
            <source>move_library_stopping</source>
            <translation>Stopping after the current file…</translation>
        </message>
        <message>
            <source>move_library_failed</source>
            <translation>The library could not be moved: %1
The files not moved yet stay in the old folder; the next try continues the move.</translation>
        </message>
        <message numerus="yes">
            <source>move_library_left</source>
            <translation>
                <numerusform>%1 file stayed in %2: a different file of that name is already in the new folder, or it could not be moved.</numerusform>
                <numerusform>%1 files stayed in %2: a different file of that name is already in the new folder, or they could not be moved.</numerusform>
            </translation>
        </message>
        <message>
            <source>move_library_move_description</source>
            <translation>Moves the files to the new folder, each checked before the old one is removed</translation>
        </message>
        <message>
            <source>move_library_keep_description</source>
            <translation>Leaves the files in the old folder; the Photos tab still shows them</translation>
        </message>
        <message>
            <source>move_library_cancel_description</source>
            <translation>Keeps the album folder as it is</translation>
        </message>
        <message>
            <source>move_library_bar_description</source>
            <translation>How much of the library has moved</translation>
        </message>
        <message>
            <source>move_library_stop_description</source>
            <translation>Stops after the file being moved; what is left stays in the old folder</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::StoreCheckBox</name>
        <message>
            <source>check_now</source>
            <translation>Check now</translation>
        </message>
        <message>
            <source>check_history</source>
            <translation>History…</translation>
        </message>
        <message>
            <source>check_running</source>
            <translation>Checking the stored files: %1 of %2</translation>
        </message>
        <message>
            <source>check_waiting</source>
            <translation>Checking the stored files: %1 of %2, waiting while phones transfer files</translation>
        </message>
        <message>
            <source>check_last</source>
            <translation>Last check %1: %2 read, %3 damaged, %4 removed</translation>
        </message>
        <message numerus="yes">
            <source>check_files</source>
            <translation>
                <numerusform>%n file</numerusform>
                <numerusform>%n files</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>check_never</source>
            <translation>
                <numerusform>No check yet: each stored file is read again every %n day</numerusform>
                <numerusform>No check yet: each stored file is read again every %n days</numerusform>
            </translation>
        </message>
        <message>
            <source>check_off</source>
            <translation>The scheduled check is off</translation>
        </message>
        <message>
            <source>check_now_description</source>
            <translation>Reads every stored file now and compares it with its digest</translation>
        </message>
        <message>
            <source>check_history_description</source>
            <translation>Lists the past backups of every phone</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::HistoryDialog</name>
        <message>
            <source>history_title</source>
            <translation>Backup history</translation>
        </message>
        <message>
            <source>history_user</source>
            <translation>User</translation>
        </message>
        <message>
            <source>history_when</source>
            <translation>Ended</translation>
        </message>
        <message>
            <source>history_files</source>
            <translation>Files</translation>
        </message>
        <message>
            <source>history_kinds</source>
            <translation>Photos / videos</translation>
        </message>
        <message>
            <source>history_size</source>
            <translation>Size</translation>
        </message>
        <message>
            <source>history_failed</source>
            <translation>Not stored</translation>
        </message>
        <message>
            <source>history_photos_videos</source>
            <translation>%1 / %2</translation>
        </message>
        <message>
            <source>history_none</source>
            <translation>No backups yet.</translation>
        </message>
        <message>
            <source>history_list_name</source>
            <translation>Past backups</translation>
        </message>
        <message>
            <source>history_list_description</source>
            <translation>One row per backup: user, when, files, photos and videos, size and failures</translation>
        </message>
        <message>
            <source>history_close_description</source>
            <translation>Closes the history</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::AlbumMarks</name>
        <message>
            <source>problem_damaged</source>
            <translation>%1 in %2 (%3) is damaged since %4, the phone may still have it</translation>
        </message>
        <message>
            <source>problem_damaged_good_copy</source>
            <translation>%1 in %2 (%3) is damaged since %4, the second copy holds the good version of %5</translation>
        </message>
        <message>
            <source>problem_removed</source>
            <translation>%1 in %2 (%3) was removed outside the program (found %4)</translation>
        </message>
        <message>
            <source>album_mark_tooltip</source>
            <translation>Files with problems:</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::PhotoGrid</name>
        <message>
            <source>grid_name</source>
            <translation>Photos of the album</translation>
        </message>
        <message>
            <source>grid_description</source>
            <translation>Newest first; Enter opens the selected photo</translation>
        </message>
        <message>
            <source>menu_open</source>
            <translation>Open</translation>
        </message>
        <message>
            <source>menu_open_folder</source>
            <translation>Open folder</translation>
        </message>
        <message>
            <source>menu_copy_path</source>
            <translation>Copy path</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::PhotoGridModel</name>
        <message>
            <source>grid_playing_time</source>
            <translation>Playing time %1</translation>
        </message>
        <message>
            <source>grid_no_thumbnail</source>
            <translation>Thumbnail not made yet</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::PhoneQuestionBar</name>
        <message>
            <source>phone_question_paired</source>
            <translation>A new phone signs in as %1, who is already paired as %2: is it hers?</translation>
        </message>
        <message>
            <source>phone_question_albums</source>
            <translation>A new phone signs in as %1, who already has albums here: is it hers?</translation>
        </message>
        <message>
            <source>phone_question_code_of</source>
            <translation>The pairing code of %1</translation>
        </message>
        <message>
            <source>phone_question_allow</source>
            <translation>Allow</translation>
        </message>
        <message>
            <source>phone_question_refuse</source>
            <translation>Refuse</translation>
        </message>
        <message>
            <source>phone_question_allow_name</source>
            <translation>Allow %1</translation>
        </message>
        <message>
            <source>phone_question_refuse_name</source>
            <translation>Refuse %1</translation>
        </message>
        <message>
            <source>phone_question_allow_description</source>
            <translation>Lets this new phone sign in as that user and read the user's albums</translation>
        </message>
        <message>
            <source>phone_question_refuse_description</source>
            <translation>Ends this new phone's pairing code; the user's albums stay as they are</translation>
        </message>
        <message>
            <source>phones_change_failed</source>
            <translation>The phone list could not be saved. Nothing was changed.</translation>
        </message>
    </context>
    <context>
        <name>tavri::app::LibraryRestoreOffer</name>
        <message>
            <source>library_restore_offer</source>
            <translation>Restore the library from the second copy</translation>
        </message>
        <message>
            <source>library_restore_offer_description</source>
            <translation>Brings every stored file back from the second copy into the album folder, each compared with its digest</translation>
        </message>
        <message>
            <source>library_restore_running</source>
            <translation>Restoring the library from the second copy…</translation>
        </message>
        <message>
            <source>library_restore_done</source>
            <translation>Library restore: %1</translation>
        </message>
        <message>
            <source>library_restore_failed</source>
            <translation>Some files could not be restored from the second copy: %1</translation>
        </message>
    </context>
</TS>
