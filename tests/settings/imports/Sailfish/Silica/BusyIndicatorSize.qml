import QtQuick 2.6

QtObject {
    enum Size { ExtraSmall, Small, Medium, Large }
}
