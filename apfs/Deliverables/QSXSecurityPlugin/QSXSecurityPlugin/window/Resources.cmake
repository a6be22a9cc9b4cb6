# The lock-out window's resources, which go into the plug-in bundle's Contents/Resources. window/
# CMakeLists.txt copies them there itself (target qsxlockoutwindow-resources, a dependency of
# qsxlockoutwindow, so whatever links the window finds them in place).
set(QSX_LOCKOUT_WINDOW_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/resources/InMaintenanceWindow.plist)
