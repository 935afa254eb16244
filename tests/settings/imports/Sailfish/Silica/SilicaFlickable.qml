import QtQuick 2.6

Flickable {
    clip: true
    boundsBehavior: Flickable.StopAtBounds
}
