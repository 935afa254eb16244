import QtQuick 2.6
import "."

TextField {
    echoMode: TextInput.Password
}
