<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name />
    <message id="settings-quelmar-la-chart_start">
        <source>24 h ago</source>
        <translation>24 h ago</translation>
    </message>
    <message id="settings-quelmar-la-chart_end">
        <source>now</source>
        <translation>now</translation>
    </message>
    <message id="settings-quelmar-me-clear_history">
        <source>Clear history</source>
        <translation>Clear history</translation>
    </message>
    <message id="settings-quelmar-he-app">
        <source>App</source>
        <translation>App</translation>
    </message>
    <message id="settings-quelmar-la-app_gone">
        <source>This app is no longer registered.</source>
        <translation>This app is no longer registered.</translation>
    </message>
    <message id="settings-quelmar-se-endpoint">
        <source>Endpoint</source>
        <translation>Endpoint</translation>
    </message>
    <message id="settings-quelmar-la-no_endpoint">
        <source>None yet: the push server has not given one.</source>
        <translation>None yet: the push server has not given one.</translation>
    </message>
    <message id="settings-quelmar-bt-copied">
        <source>Copied</source>
        <translation>Copied</translation>
    </message>
    <message id="settings-quelmar-bt-copy">
        <source>Copy to clipboard</source>
        <translation>Copy to clipboard</translation>
    </message>
    <message id="settings-quelmar-se-pushes">
        <source>Pushes, newest first</source>
        <translation>Pushes, newest first</translation>
    </message>
    <message id="settings-quelmar-la-no_pushes">
        <source>No pushes kept</source>
        <translation>No pushes kept</translation>
    </message>
    <message id="settings-quelmar-la-bytes">
        <source>%1 bytes</source>
        <translation>%1 bytes</translation>
    </message>
    <message id="settings-quelmar-la-taken">
        <source>Taken by the app</source>
        <translation>Taken by the app</translation>
    </message>
    <message id="settings-quelmar-la-not_taken">
        <source>Not taken yet</source>
        <translation>Not taken yet</translation>
    </message>
    <message id="settings-quelmar-la-newest_now">
        <source>newest just now</source>
        <translation>newest just now</translation>
    </message>
    <message id="settings-quelmar-la-newest_min">
        <source>newest %1 min ago</source>
        <translation>newest %1 min ago</translation>
    </message>
    <message id="settings-quelmar-la-newest_h">
        <source>newest %1 h ago</source>
        <translation>newest %1 h ago</translation>
    </message>
    <message id="settings-quelmar-la-newest_d">
        <source>newest %1 d ago</source>
        <translation>newest %1 d ago</translation>
    </message>
    <message id="settings-quelmar-he-apps">
        <source>Apps</source>
        <translation>Apps</translation>
    </message>
    <message id="settings-quelmar-la-no_apps">
        <source>No apps use push notifications</source>
        <translation>No apps use push notifications</translation>
    </message>
    <message id="settings-quelmar-la-no_apps_hint">
        <source>Apps that support UnifiedPush appear here once they register.</source>
        <translation>Apps that support UnifiedPush appear here once they register.</translation>
    </message>
    <message id="settings-quelmar-me-remove">
        <source>Remove</source>
        <translation>Remove</translation>
    </message>
    <message id="settings-quelmar-la-removing">
        <source>Removing</source>
        <translation>Removing</translation>
    </message>
    <message id="settings-quelmar-la-startable">
        <source>The phone starts it for a push</source>
        <translation>The phone starts it for a push</translation>
    </message>
    <message id="settings-quelmar-la-not_startable">
        <source>Gets pushes only while it runs</source>
        <translation>Gets pushes only while it runs</translation>
    </message>
    <message id="settings-quelmar-la-pushes_kept">
        <source>%1 kept, %2 in all</source>
        <translation>%1 kept, %2 in all</translation>
    </message>
    <message id="settings-quelmar-he-push">
        <source>Push</source>
        <translation>Push</translation>
    </message>
    <message id="settings-quelmar-la-payload_encrypted">
        <source>This push is encrypted: only its app can read it.</source>
        <translation>This push is encrypted: only its app can read it.</translation>
    </message>
    <message id="settings-quelmar-la-payload_empty">
        <source>This push had no content.</source>
        <translation>This push had no content.</translation>
    </message>
    <message id="settings-quelmar-la-payload_missing">
        <source>The content of this push was not kept. Turn on keeping the contents of pushes to see those of the next ones.</source>
        <translation>The content of this push was not kept. Turn on keeping the contents of pushes to see those of the next ones.</translation>
    </message>
    <message id="settings-quelmar-he-push_server">
        <source>Push server</source>
        <translation>Push server</translation>
    </message>
    <message id="settings-quelmar-la-server">
        <source>Server</source>
        <translation>Server</translation>
    </message>
    <message id="settings-quelmar-la-provider_default">
        <source>Default push server</source>
        <translation>Default push server</translation>
    </message>
    <message id="settings-quelmar-me-ntfy">
        <source>My ntfy server</source>
        <translation>My ntfy server</translation>
    </message>
    <message id="settings-quelmar-la-ntfy_hint">
        <source>Pushes come through an ntfy server of your choice, with a login if it needs one.</source>
        <translation>Pushes come through an ntfy server of your choice, with a login if it needs one.</translation>
    </message>
    <message id="settings-quelmar-la-default_hint">
        <source>Pushes come through the public Mozilla push service. Nothing to set up.</source>
        <translation>Pushes come through the public Mozilla push service. Nothing to set up.</translation>
    </message>
    <message id="settings-quelmar-la-url">
        <source>Server address</source>
        <translation>Server address</translation>
    </message>
    <message id="settings-quelmar-la-username">
        <source>User name (empty for an access token)</source>
        <translation>User name (empty for an access token)</translation>
    </message>
    <message id="settings-quelmar-la-password">
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message id="settings-quelmar-la-token">
        <source>Access token</source>
        <translation>Access token</translation>
    </message>
    <message id="settings-quelmar-la-password_stored">
        <source>Stored; type to replace</source>
        <translation>Stored; type to replace</translation>
    </message>
    <message id="settings-quelmar-la-switch_warning">
        <source>Switching the server unregisters every app and tells each one so. An app gets pushes again only once it has registered again, with a new address.</source>
        <oldsource>Switching the server unregisters every app. Each app registers again by itself and gets a new address; until then it receives no pushes.</oldsource>
        <translation>Switching the server unregisters every app and tells each one so. An app gets pushes again only once it has registered again, with a new address.</translation>
    </message>
    <message id="settings-quelmar-bt-check_and_switch">
        <source>Check and switch</source>
        <translation>Check and switch</translation>
    </message>
    <message id="settings-quelmar-la-checking">
        <source>Checking the server…</source>
        <translation>Checking the server…</translation>
    </message>
    <message id="settings-quelmar-la-not_switched">
        <source>Not switched. %1</source>
        <oldsource>Not switched: %1</oldsource>
        <translation>Not switched. %1</translation>
    </message>
    <message id="settings-quelmar-la-switch_failed">
        <source>The push service could not be asked. Try again.</source>
        <oldsource>The push service could not be asked: %1. Try again.</oldsource>
        <translation>The push service could not be asked. Try again.</translation>
    </message>
    <message id="settings-quelmar-la-switched">
        <source>Switched.</source>
        <translation>Switched.</translation>
    </message>
    <message id="settings-quelmar-la-step_register">
        <source>Register a test app</source>
        <translation>Register a test app</translation>
    </message>
    <message id="settings-quelmar-la-step_endpoint">
        <source>Receive its address</source>
        <translation>Receive its address</translation>
    </message>
    <message id="settings-quelmar-la-step_push">
        <source>Send a push to it</source>
        <translation>Send a push to it</translation>
    </message>
    <message id="settings-quelmar-la-step_delivery">
        <source>The push arrives</source>
        <translation>The push arrives</translation>
    </message>
    <message id="settings-quelmar-la-step_unregister">
        <source>Unregister the test app</source>
        <translation>Unregister the test app</translation>
    </message>
    <message id="settings-quelmar-la-selftest_hint">
        <source>Checks the whole way of a push: from a server, through the push server, to an app on this phone.</source>
        <translation>Checks the whole way of a push: from a server, through the push server, to an app on this phone.</translation>
    </message>
    <message id="settings-quelmar-bt-send_test_push">
        <source>Send a test push</source>
        <translation>Send a test push</translation>
    </message>
    <message id="settings-quelmar-la-selftest_passed">
        <source>The test push arrived.</source>
        <translation>The test push arrived.</translation>
    </message>
    <message id="settings-quelmar-la-selftest_failed">
        <source>The test push did not get through.</source>
        <translation>The test push did not get through.</translation>
    </message>
    <message id="settings-quelmar-la-service_unknown">
        <source>The push service cannot be started</source>
        <translation>The push service cannot be started</translation>
    </message>
    <message id="settings-quelmar-la-service_no_answer">
        <source>The push service did not answer in time</source>
        <translation>The push service did not answer in time</translation>
    </message>
    <message id="settings-quelmar-la-service_stopped">
        <source>The push service is not running</source>
        <translation>The push service is not running</translation>
    </message>
    <message id="settings-quelmar-la-service_failed">
        <source>The push service could not be asked</source>
        <translation>The push service could not be asked</translation>
    </message>
    <message id="settings-quelmar-bt-start">
        <source>Start</source>
        <translation>Start</translation>
    </message>
    <message id="settings-quelmar-bt-try_again">
        <source>Try again</source>
        <translation>Try again</translation>
    </message>
    <message id="settings-quelmar-la-state_idle">
        <source>No apps</source>
        <translation>No apps</translation>
    </message>
    <message id="settings-quelmar-la-state_online">
        <source>Online</source>
        <translation>Online</translation>
    </message>
    <message id="settings-quelmar-la-state_offline">
        <source>Offline</source>
        <translation>Offline</translation>
    </message>
    <message id="settings-quelmar-la-state_connecting">
        <source>Connecting</source>
        <translation>Connecting</translation>
    </message>
    <message id="settings-quelmar-la-error_login">
        <source>The push server did not accept the login. Check the user name and password.</source>
        <translation>The push server did not accept the login. Check the user name and password.</translation>
    </message>
    <message id="settings-quelmar-la-error_no_answer">
        <source>The push server did not answer.</source>
        <translation>The push server did not answer.</translation>
    </message>
    <message id="settings-quelmar-la-error_unreachable">
        <source>The push server cannot be reached.</source>
        <translation>The push server cannot be reached.</translation>
    </message>
    <message id="settings-quelmar-la-error_other">
        <source>The connection to the push server broke off.</source>
        <translation>The connection to the push server broke off.</translation>
    </message>
    <message id="settings-quelmar-la-provider_ntfy_user">
        <source>ntfy at %1 as %2</source>
        <translation>ntfy at %1 as %2</translation>
    </message>
    <message id="settings-quelmar-la-provider_ntfy">
        <source>ntfy at %1</source>
        <translation>ntfy at %1</translation>
    </message>
    <message id="settings-quelmar-me-push_server">
        <source>Push server</source>
        <translation>Push server</translation>
    </message>
    <message id="settings-quelmar-me-reconnect">
        <source>Reconnect</source>
        <translation>Reconnect</translation>
    </message>
    <message id="settings-quelmar-he-push_notifications">
        <source>Push notifications</source>
        <translation>Push notifications</translation>
    </message>
    <message id="settings-quelmar-la-connection">
        <source>Connection</source>
        <translation>Connection</translation>
    </message>
    <message id="settings-quelmar-la-error_since">
        <source>Since %1 (or earlier): %2</source>
        <translation>Since %1 (or earlier): %2</translation>
    </message>
    <message id="settings-quelmar-la-push_server">
        <source>Push server</source>
        <translation>Push server</translation>
    </message>
    <message id="settings-quelmar-la-record_payloads">
        <source>Keep the contents of pushes</source>
        <translation>Keep the contents of pushes</translation>
    </message>
    <message id="settings-quelmar-la-record_payloads_hint">
        <source>Readable contents are shown for each app. Turning this off deletes the kept contents.</source>
        <translation>Readable contents are shown for each app. Turning this off deletes the kept contents.</translation>
    </message>
    <message id="settings-quelmar-se-last_24_hours">
        <source>Last 24 hours</source>
        <translation>Last 24 hours</translation>
    </message>
    <message id="settings-quelmar-la-pushes_total">
        <source>Pushes: %1</source>
        <translation>Pushes: %1</translation>
    </message>
    <message id="settings-quelmar-se-apps">
        <source>Apps</source>
        <translation>Apps</translation>
    </message>
    <message id="settings-quelmar-la-apps_count">
        <source>Apps using push: %1</source>
        <translation>Apps using push: %1</translation>
    </message>
    <message id="settings-quelmar-la-apps">
        <source>Apps using push</source>
        <translation>Apps using push</translation>
    </message>
    <message id="settings-quelmar-se-test_push">
        <source>Test push</source>
        <translation>Test push</translation>
    </message>
    <message id="settings-quelmar-la-clearing_history">
        <source>Clearing history</source>
        <translation>Clearing history</translation>
    </message>
    <message id="settings-quelmar-la-being_removed">
        <source>Being removed: the push server is told once it can be reached</source>
        <translation>Being removed: the push server is told once it can be reached</translation>
    </message>
    <message id="settings-quelmar-la-error_tls">
        <source>The push server's secure connection could not be checked.</source>
        <translation>The push server's secure connection could not be checked.</translation>
    </message>
    <message id="settings-quelmar-la-error_refused">
        <source>The push server refused the connection.</source>
        <translation>The push server refused the connection.</translation>
    </message>
    <message id="settings-quelmar-la-error_address">
        <source>The server address is not valid.</source>
        <translation>The server address is not valid.</translation>
    </message>
    <message id="settings-quelmar-la-error_service">
        <source>The push service did not answer in time.</source>
        <translation>The push service did not answer in time.</translation>
    </message>
    <message id="settings-quelmar-la-default_hint_server">
        <source>Pushes come through the push server at %1. Nothing to set up.</source>
        <translation>Pushes come through the push server at %1. Nothing to set up.</translation>
    </message>
    <message id="settings-quelmar-la-switched_apps_told">
        <source>Switched. Every app was told it is unregistered and has to register again.</source>
        <translation>Switched. Every app was told it is unregistered and has to register again.</translation>
    </message>
    <message id="settings-quelmar-la-milliseconds">
        <source>%1 ms</source>
        <translation>%1 ms</translation>
    </message>
    <message id="settings-quelmar-la-failed_after_ms">
        <source>failed after %1 ms</source>
        <translation>failed after %1 ms</translation>
    </message>
    <message id="settings-quelmar-la-error_server">
        <source>The push server is unavailable or ended the connection.</source>
        <translation>The push server is unavailable or ended the connection.</translation>
    </message>
    <message id="settings-quelmar-la-not_switched_plain">
        <source>Not switched.</source>
        <translation>Not switched.</translation>
    </message>
</context>
</TS>
