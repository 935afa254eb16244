import QtQuick 2.6

QtObject {
    enum Status { Inactive, Activating, Active, Deactivating }
}
