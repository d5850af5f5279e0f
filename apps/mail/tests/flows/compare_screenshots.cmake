# Runs a flow script that writes before.png, six.png and seven.png into WORK, then checks that
# six.png shows the same window as before.png and seven.png a different one.
#   cmake -DVEMO_MAIL=... -DSCENARIO=... -DSCRIPT=... -DWORK=... -P compare_screenshots.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${VEMO_MAIL} --scenario ${SCENARIO} --script ${SCRIPT}
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the flow script failed (exit status ${rc})")
endif()
foreach(shot before six seven)
  if(NOT EXISTS ${WORK}/${shot}.png)
    message(FATAL_ERROR "the script wrote no ${shot}.png")
  endif()
  file(SHA256 ${WORK}/${shot}.png ${shot}_hash)
endforeach()
if(NOT before_hash STREQUAL six_hash)
  message(FATAL_ERROR "a 6-pixel move changed the window: it was taken for a swipe")
endif()
if(before_hash STREQUAL seven_hash)
  message(FATAL_ERROR "a 7-pixel move left the window unchanged: it was not taken for a swipe")
endif()
