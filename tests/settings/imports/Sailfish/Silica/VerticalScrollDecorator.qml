// Shows where a flickable is scrolled to. Declared inside a SilicaFlickable or SilicaListView,
// whose content item becomes its parent: it finds the flickable above it.
import QtQuick 2.6
import "."

Item {
    id: decorator
    property Item flickable: _find(parent)
    function _find(item) {
        for (var p = item; p; p = p.parent) if (p.visibleArea !== undefined) return p
        return null
    }
    readonly property bool _shown: !!flickable && flickable.contentHeight > flickable.height
    readonly property bool _inContent: !!flickable && parent !== flickable
    x: flickable ? flickable.width - width + (_inContent ? flickable.contentX : 0) : 0
    y: _shown ? flickable.visibleArea.yPosition * flickable.height
                + (_inContent ? flickable.contentY : 0) : 0
    z: 100
    width: Math.max(2, Math.round(Theme.paddingSmall / 2))
    height: _shown ? flickable.visibleArea.heightRatio * flickable.height : 0
    Rectangle { anchors.fill: parent; color: Theme.highlightColor; opacity: decorator._shown ? 0.6 : 0 }
}
