# man_to_text.cmake: the manual page as plain text for the Windows archive,
# with Windows line ends: cmake -DMAN=man -DPAGE=Varnok.1 -DOUT=Varnok.txt -P man_to_text.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MAN_KEEP_FORMATTING= ${MAN} -l -E ascii ${PAGE}
                COMMAND col -bx
                OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed OR text STREQUAL "")
  message(FATAL_ERROR "could not render ${PAGE} as text")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
