// The loadable bundle: everything it holds comes from QSXDriverCore, linked in whole so that every
// class registers with the kernel when the bundle is loaded.
