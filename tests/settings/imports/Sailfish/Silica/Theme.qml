// Sizes and colours of a phone in a dark ambience: at pixel ratio 1 a 540x960 one, and scaled by
// pixelRatio as Silica's are (a 1080-pixel-wide phone has 2). Not Silica's look: enough to lay
// the pages out and read them.
pragma Singleton
import QtQuick 2.6

QtObject {
    property real pixelRatio: 1.0
    property int paddingSmall: Math.round(6 * pixelRatio)
    property int paddingMedium: Math.round(12 * pixelRatio)
    property int paddingLarge: Math.round(24 * pixelRatio)
    property int horizontalPageMargin: Math.round(24 * pixelRatio)
    property int fontSizeTiny: Math.round(18 * pixelRatio)
    property int fontSizeExtraSmall: Math.round(20 * pixelRatio)
    property int fontSizeSmall: Math.round(24 * pixelRatio)
    property int fontSizeMedium: Math.round(30 * pixelRatio)
    property int fontSizeLarge: Math.round(40 * pixelRatio)
    property int fontSizeExtraLarge: Math.round(50 * pixelRatio)
    property int itemSizeExtraSmall: Math.round(60 * pixelRatio)
    property int itemSizeSmall: Math.round(80 * pixelRatio)
    property int itemSizeMedium: Math.round(100 * pixelRatio)
    property int itemSizeLarge: Math.round(110 * pixelRatio)
    property int itemSizeExtraLarge: Math.round(135 * pixelRatio)
    property int iconSizeSmall: Math.round(32 * pixelRatio)
    property int iconSizeMedium: Math.round(64 * pixelRatio)
    property int iconSizeLarge: Math.round(96 * pixelRatio)
    property color primaryColor: "#ffffff"
    property color secondaryColor: "#a6ffffff"
    property color highlightColor: "#6fd3ff"
    property color secondaryHighlightColor: "#a66fd3ff"
    property color highlightBackgroundColor: "#3a6fd3ff"
    property color errorColor: "#ff6060"
    property color backgroundColor: "#1c2230"

    function rgba(c, opacity) { return Qt.rgba(c.r, c.g, c.b, opacity) }
}
