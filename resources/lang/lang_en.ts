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
</context>
<context>
    <name>DialogQR</name>
    <message>
        <source>main_tab_qr</source>
        <translation>QR</translation>
    </message>
</context>
<context>
    <name>FormUpload</name>
    <message>
        <source>access_private</source>
        <translation>Private</translation>
    </message>
    <message>
        <source>access_public</source>
        <translation>Public</translation>
    </message>
</context>
<context>
    <name>FormSetting</name>
    <message>
        <source>dialog_setting_label_root</source>
        <translation>album save path</translation>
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
</TS>
