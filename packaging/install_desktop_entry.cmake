# Writes the application-menu entry at install time, with the installed program's absolute path
# (the start-at-sign-in entry's twin, without --minimized). Run through install(SCRIPT), where
# CMAKE_INSTALL_PREFIX is the prefix of this install.
set(exe "${CMAKE_INSTALL_PREFIX}/bin/pellora")
# An Exec argument with a reserved character goes in double quotes, with ", `, $ and \ escaped;
# then the key's value escapes backslashes once more.
if(exe MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`%]")
  string(REPLACE "\\" "\\\\" q "${exe}")
  string(REPLACE "\"" "\\\"" q "${q}")
  string(REPLACE "`" "\\`" q "${q}")
  string(REPLACE "$" "\\$" q "${q}")
  string(REPLACE "%" "%%" q "${q}")
  set(exec "\"${q}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
else()
  set(exec "${exe}")
endif()
set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/dev.pellora.desktop.desktop" "[Desktop Entry]
Type=Application
Name=Pellora
GenericName=Task capture
Comment=Quick capture, timers and agent requests for the Pellora service
Exec=${exec}
Icon=dev.pellora.desktop
Terminal=false
Categories=Office;ProjectManagement;
Keywords=tasks;timer;capture;
StartupNotify=true
StartupWMClass=dev.pellora.desktop
")
message(STATUS "Installing: ${dir}/dev.pellora.desktop.desktop")
