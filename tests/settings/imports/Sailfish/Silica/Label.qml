// Silica's Label is a Text with the theme's colour and size, and Text's own default format,
// Text.AutoText: a text that looks like markup renders as styled text (images included) unless
// the page asks for Text.PlainText.
import QtQuick 2.6
import "."

Text {
    color: Theme.primaryColor
    font.pixelSize: Theme.fontSizeMedium
}
