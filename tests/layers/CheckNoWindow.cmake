# An executable that must run with no display holds no module of a window: no component, graphics context or desktop.
# Run as: cmake -DEXECUTABLE=<path> -P CheckNoWindow.cmake
execute_process(COMMAND nm -C "${EXECUTABLE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "[^\n]*juce::(Component|Graphics|Desktop|LookAndFeel|AlertWindow)::[^\n]*" window "${symbols}")
if(window)
    list(LENGTH window count)
    list(GET window 0 first)
    message(FATAL_ERROR "${count} window symbols in ${EXECUTABLE}, for example: ${first}")
endif()
message(STATUS "no window symbols in ${EXECUTABLE}")
