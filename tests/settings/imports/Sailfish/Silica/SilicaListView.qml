import QtQuick 2.6

ListView {
    clip: true
    boundsBehavior: Flickable.StopAtBounds
}
