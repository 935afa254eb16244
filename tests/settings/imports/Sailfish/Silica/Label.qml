import QtQuick 2.6
import "."

Text {
    color: Theme.primaryColor
    font.pixelSize: Theme.fontSizeMedium
    textFormat: Text.PlainText
}
