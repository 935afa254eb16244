// The window with its page stack. Pages reach the stack as `pageStack`, as on the phone: they are
// created here, in the context where that id lives.
import QtQuick 2.6
import "."

Item {
    id: window
    property var initialPage
    property alias pageStack: pageStack
    width: 540
    height: 960

    Rectangle { anchors.fill: parent; color: Theme.backgroundColor }

    Item {
        id: pageStack
        anchors.fill: parent
        property var pages: []
        property Item currentPage: pages.length > 0 ? pages[pages.length - 1] : null
        property int depth: pages.length

        function push(page, properties) {
            var item = window._create(page, properties || {})
            if (!item) return null
            var list = pages.slice()
            if (currentPage) { currentPage.visible = false; currentPage.status = PageStatus.Inactive }
            list.push(item)
            pages = list
            item.status = PageStatus.Active
            return item
        }
        function pop() {
            if (pages.length < 2) return null
            var list = pages.slice()
            var gone = list.pop()
            gone.visible = false
            gone.status = PageStatus.Inactive
            pages = list
            currentPage.visible = true
            currentPage.status = PageStatus.Active
            gone.destroy()
            return gone
        }
    }

    function _create(page, properties) {
        var component = page
        if (typeof page === "string" || page instanceof Object && page.toString().indexOf("file:") === 0) {
            component = Qt.createComponent(page)
        }
        if (component.status === Component.Error) {
            console.warn("page stack:", component.errorString())
            return null
        }
        var item = component.createObject(pageStack, properties)
        if (!item) console.warn("page stack: cannot create", page)
        return item
    }

    Component.onCompleted: if (initialPage) pageStack.push(initialPage)
}
