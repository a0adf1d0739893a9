# The real tool's executable holds none of the peers that tests and the demo talk to.
# Run as: cmake -DEXECUTABLE=<path> -P CheckNoPeers.cmake
execute_process(COMMAND nm -C "${EXECUTABLE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "[^\n]*(SimulatedInterface|VirtualMidiPorts|VirtualMidi[A-Za-z]*Port|LocalHttpServer)[^\n]*" peers "${symbols}")
if(peers)
    list(LENGTH peers count)
    list(GET peers 0 first)
    message(FATAL_ERROR "${count} peer symbols in ${EXECUTABLE}, for example: ${first}")
endif()
message(STATUS "no peer symbols in ${EXECUTABLE}")
