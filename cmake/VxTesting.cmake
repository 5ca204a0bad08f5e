# vx_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s] [SERIAL]
#              [REALTIME | REALTIME_TESTS gtest-filter] [LOCK resource] [FILTER gtest-filter])
# One GoogleTest executable, discovered by CTest at test time, headless. Labels with a meaning
# here: nosanitize (left out of the ASan/UBSan build), tsan (part of the ThreadSanitizer pass).
set(VX_GTEST_RUN "${CMAKE_CURRENT_LIST_DIR}/vx_gtest_run.sh")

function(vx_add_gtest name)
    cmake_parse_arguments(T "SERIAL;REALTIME" "TIMEOUT;LOCK;FILTER;REALTIME_TESTS" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    # Label filters (ctest -L/-LE) do not see tests discovered at test time, so a test that
    # cannot run under the sanitizers is left out of that build here instead.
    # The ThreadSanitizer pass runs only the programs labelled tsan: threads of our own, no libobs
    # started (libobs and its plug-ins are not built for it and would only report themselves).
    # Skipped programs stay defined, for their folder's own settings, but are neither built by
    # default (nor by the target vx_tsan_tests) nor registered.
    set(skip FALSE)
    if(VX_TSAN AND NOT "tsan" IN_LIST T_LABELS)
        set(skip TRUE)
    endif()
    if(VX_SANITIZE AND "nosanitize" IN_LIST T_LABELS)
        set(skip TRUE)
    endif()
    if(skip)
        add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    else()
        add_executable(${name} ${T_SOURCES})
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    if(skip)
        return()
    endif()
    if(VX_TSAN)
        if(NOT TARGET vx_tsan_tests)
            add_custom_target(vx_tsan_tests)
        endif()
        add_dependencies(vx_tsan_tests ${name})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # No test reaches the machine's sound: PulseAudio clients find no server (and start none)
    # unless the test starts a private one (tests/support/PrivatePulse.h).
    set(env QT_QPA_PLATFORM=offscreen "PULSE_SERVER=unix:/nonexistent/vx-test-no-sound"
        "VX_RUN_DIR=${VX_RUN_DIR}"
        "VX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "VX_TEST_BIN_DIR=${CMAKE_CURRENT_BINARY_DIR}" ${T_ENV})
    # CMake 3.25's test discovery splits a list-valued ENVIRONMENT property into separate
    # properties, so the environment is handed to every run (and the discovery run) through
    # "cmake -E env" as the target's test launcher instead. vx_gtest_run.sh then passes a test
    # only when GoogleTest reported it finished and passed, whatever the exit status.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "${CMAKE_COMMAND};-E;env;${env};${VX_GTEST_RUN}")
    # The labels are not handed to the test discovery: CMake 3.25 splits a list-valued property
    # there, so "LABELS e2e nosanitize RUN_SERIAL TRUE" became the label e2e and a property named
    # nosanitize, and every property after it was lost. They are set afterwards instead (below).
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_SERIAL)
        list(APPEND props RUN_SERIAL TRUE)
    endif()
    # Tests holding the same resource (for example the X server's one pointer) run one at a time.
    # REALTIME: the program judges sound or pictures as they flow (levels per 100 ms, frames in a
    # row), against peers of its own. Under the sanitizers our code runs 2-3 times slower, and
    # two such programs side by side on a busy machine starved each other's sound and pictures
    # for over a second; there they take turns, so each keeps its checks as strict as elsewhere.
    # The test discovery splits a list-valued property, so one lock only: "realtime" then stands
    # in for the program's own lock, whose other holders must be REALTIME too.
    # REALTIME_TESTS: only the program's tests matching the filter are REALTIME.
    set(realtime_props ${props})
    if(T_LOCK)
        list(APPEND props RESOURCE_LOCK ${T_LOCK})
    endif()
    if(VX_SANITIZE)
        list(APPEND realtime_props RESOURCE_LOCK realtime)
    else()
        set(realtime_props ${props})
    endif()
    if(T_REALTIME)
        set(props ${realtime_props})
    endif()
    # FILTER registers only the matching tests of the program (one source can make two
    # programs whose tests run under different properties).
    if(T_FILTER AND T_REALTIME_TESTS)
        message(FATAL_ERROR "${name}: FILTER and REALTIME_TESTS together are not supported")
    endif()
    set(discover DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    set(filter)
    set(lists ${name}_vx_tests)
    if(T_FILTER)
        set(filter TEST_FILTER ${T_FILTER})
    elseif(T_REALTIME_TESTS AND VX_SANITIZE)
        set(filter TEST_FILTER "-${T_REALTIME_TESTS}")
        gtest_discover_tests(${name} ${discover} TEST_FILTER ${T_REALTIME_TESTS}
            TEST_LIST ${name}_vx_realtime_tests PROPERTIES ${realtime_props})
        list(APPEND lists ${name}_vx_realtime_tests)
    endif()
    gtest_discover_tests(${name} ${discover} ${filter} TEST_LIST ${name}_vx_tests
        PROPERTIES ${props})
    # The labels, read by CTest after the discovered tests (each discovery leaves the names of
    # its tests in its TEST_LIST variable), as one list-valued property.
    if(T_LABELS)
        set(script "")
        foreach(list IN LISTS lists)
            string(APPEND script "if(${list})\n"
                "  set_tests_properties(\${${list}} PROPERTIES LABELS \"${T_LABELS}\")\n"
                "endif()\n")
        endforeach()
        set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
        file(GENERATE OUTPUT "${labels_file}" CONTENT "${script}")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
    endif()
endfunction()
