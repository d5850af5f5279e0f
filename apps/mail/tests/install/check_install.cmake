# Installs the build into a fresh prefix and checks what the desktop reads there: the desktop entry
# and the AppStream metadata validate, the entry handles mailto: links and offers Compose, and the
# D-Bus service starts the installed program.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE installed
                OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

foreach(file bin/vemo-mail bin/vemo-mail-action libexec/vemo/vemo-mail-window libexec/vemo/vemo-html-renderer share/applications/io.vemo.mail.desktop share/metainfo/io.vemo.mail.metainfo.xml
        share/dbus-1/services/io.vemo.mail.service share/icons/hicolor/scalable/apps/io.vemo.mail.svg
        share/gnome-shell/search-providers/io.vemo.mail.search-provider.ini)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

execute_process(COMMAND desktop-file-validate ${PREFIX}/share/applications/io.vemo.mail.desktop
                RESULT_VARIABLE valid OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT valid EQUAL 0 OR NOT said STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${said}")
endif()
execute_process(COMMAND appstreamcli validate --no-net --pedantic ${PREFIX}/share/metainfo/io.vemo.mail.metainfo.xml
                RESULT_VARIABLE valid OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT valid EQUAL 0)
  message(FATAL_ERROR "appstreamcli: ${said}")
endif()

set(PROGRAM ${PREFIX}/bin/vemo-mail)
file(READ ${PREFIX}/share/applications/io.vemo.mail.desktop entry)
foreach(line "MimeType=x-scheme-handler/mailto;" "Exec=${PROGRAM} %u" "Actions=Compose;" "Exec=${PROGRAM} mailto:"
        "Icon=io.vemo.mail")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks ${line}")
  endif()
endforeach()
file(READ ${PREFIX}/share/dbus-1/services/io.vemo.mail.service service)
foreach(line "Name=io.vemo.mail" "Exec=${PROGRAM}")
  string(FIND "${service}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the D-Bus service lacks ${line}")
  endif()
endforeach()
