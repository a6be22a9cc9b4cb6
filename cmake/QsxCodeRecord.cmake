# cmake -DPROGRAM=<file> -DIDENTIFIER=<id> -DTEAM=<team> -DRECORDS=<folder> -DNAME=<name> -P QsxCodeRecord.cmake
# Writes the installation record of a program the build just linked (platform/ipc/CodeIdentity.h): its
# path, the SHA-256 of its content, its identifier and team, as <folder>/<name>.plist, replaced by
# rename and writable only by its owner.
foreach(v PROGRAM IDENTIFIER TEAM RECORDS NAME)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "QsxCodeRecord.cmake: ${v} is not set")
  endif()
endforeach()
file(SHA256 "${PROGRAM}" hash)
file(REAL_PATH "${PROGRAM}" path)
file(MAKE_DIRECTORY "${RECORDS}")
file(CHMOD "${RECORDS}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
string(REPLACE "&" "&amp;" path "${path}")
string(REPLACE "<" "&lt;" path "${path}")
string(REPLACE ">" "&gt;" path "${path}")
set(temporary "${RECORDS}/.${NAME}.plist.writing")
file(WRITE "${temporary}" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
	<key>Identifier</key>
	<string>${IDENTIFIER}</string>
	<key>Path</key>
	<string>${path}</string>
	<key>SHA256</key>
	<string>${hash}</string>
	<key>TeamIdentifier</key>
	<string>${TEAM}</string>
</dict>
</plist>
")
file(CHMOD "${temporary}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${temporary}" "${RECORDS}/${NAME}.plist")
