# Helpers that keep each folder's CMakeLists short: a subsystem library is every
# source file in its folder, and every tst_*.cpp under tests/<folder>/ is one test.

# Parsing Qt's headers is most of what compiling a source costs here, so with clang
# (the test and fuzz builds) each library precompiles the Qt Core and standard headers
# most of its sources include, once. GCC's precompiled headers cost more to load than
# they save, so the release build goes without. A compiler cache keeps hitting with
# them only when allowed to:
# CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime.
set(KVEL_PRECOMPILE OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(KVEL_PRECOMPILE ON)
endif()

# kvel_precompile_common_headers(<target>): the library's own precompiled Qt Core and
# standard headers, where the compiler gains by them.
function(kvel_precompile_common_headers target)
    if(KVEL_PRECOMPILE)
        target_precompile_headers(${target} PRIVATE
            <QByteArray> <QDateTime> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue> <QObject>
            <QPointer> <QString> <QStringList> <QTimer> <QVariant>
            <algorithm> <functional> <memory> <optional> <utility> <variant> <vector>)
    endif()
endfunction()

# kvel_add_library(<target> LIBS <link libraries...>)
function(kvel_add_library target)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    # Program entry points live in a "programs" subfolder and are not part of the library.
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
        "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h"
        "${CMAKE_CURRENT_SOURCE_DIR}/*.qrc")
    list(FILTER sources EXCLUDE REGEX "^programs/")
    # A subfolder with a CMakeLists.txt of its own is a library of its own.
    file(GLOB_RECURSE nested RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
    foreach(list_path ${nested})
        get_filename_component(nested_dir "${list_path}" DIRECTORY)
        list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
    endforeach()
    if(NOT sources)
        return()  # a folder whose first files are still being written
    endif()
    add_library(${target} STATIC ${sources})
    # Moc reruns only when a file it already read changes, not when the glob picks up
    # a new header; dropping its stamp when the source list changes makes it run.
    string(JOIN "\n" source_list ${sources})
    set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt")
    if(EXISTS "${list_file}")
        file(READ "${list_file}" previous_list)
        if(NOT previous_list STREQUAL source_list)
            file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp")
        endif()
    endif()
    file(WRITE "${list_file}" "${source_list}")
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
    kvel_precompile_common_headers(${target})
endfunction()

# kvel_share_precompiled_headers(<target...>): test and benchmark programs built with
# the same flags share one precompiled header, made with the first of them. Worth it
# only for several: for one or two, making it costs more than it saves.
# - It is force-included into its users' sources, so it holds only the standard and Qt
#   headers each of them includes itself: a missing include fails in every build, not
#   only where no header is shared (a small folder, or g++, which precompiles nothing).
#   Most of what a program costs to parse comes with its Qt Test or application
#   header, so the programs that include the same one of those share one.
# - It is compiled with its maker's definitions and options, which its users would
#   silently take over, so programs are grouped once the calling folder has been read
#   to its end: one given a definition or option of its own there shares with none.
function(kvel_share_precompiled_headers)
    if(KVEL_PRECOMPILE)
        cmake_language(EVAL CODE "cmake_language(DEFER CALL kvel_share_among_equals ${ARGN})")
    endif()
endfunction()

function(kvel_share_among_equals)
    set(keys)
    foreach(target ${ARGN})
        kvel_compile_signature(${target} signature)
        kvel_own_system_includes(${target} includes_${target})
        set(anchor "")
        foreach(header <QtTest> <QTest> <QApplication> <QCoreApplication>)
            if(header IN_LIST includes_${target})
                set(anchor ${header})
                break()
            endif()
        endforeach()
        string(MD5 key "${signature}${anchor}")
        list(APPEND keys ${key})
        list(APPEND group_${key} ${target})
    endforeach()
    list(REMOVE_DUPLICATES keys)
    foreach(key ${keys})
        set(group ${group_${key}})
        list(LENGTH group count)
        if(count LESS 3)
            continue()
        endif()
        list(POP_FRONT group first)
        set(common ${includes_${first}})
        foreach(target ${group})
            set(kept)
            foreach(header ${common})
                if(header IN_LIST includes_${target})
                    list(APPEND kept ${header})
                endif()
            endforeach()
            set(common ${kept})
        endforeach()
        if(common)
            target_precompile_headers(${first} PRIVATE ${common})
            foreach(target ${group})
                target_precompile_headers(${target} REUSE_FROM ${first})
            endforeach()
        endif()
    endforeach()
endfunction()

# kvel_own_system_includes(<target> <variable>): the <...> headers that the target's
# .cpp sources include themselves, in their order. Read when the build is configured,
# as a fresh clone (CI) always is.
function(kvel_own_system_includes target variable)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    set(headers)
    foreach(source ${sources})
        file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
        foreach(line ${lines})
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*(<[^>]+>).*$" "\\1" header "${line}")
            list(APPEND headers "${header}")
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES headers)
    set(${variable} ${headers} PARENT_SCOPE)
endfunction()

# kvel_compile_signature(<target> <variable>): what decides how the target's sources
# compile, apart from the sources themselves.
function(kvel_compile_signature target variable)
    set(signature)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS COMPILE_FEATURES INCLUDE_DIRECTORIES
                     LINK_LIBRARIES CXX_STANDARD CXX_EXTENSIONS)
        get_target_property(value ${target} ${property})
        string(APPEND signature "${property}=${value}\n")
    endforeach()
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
        foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
            get_source_file_property(value "${source}" ${property})
            string(APPEND signature "source ${property}=${value}\n")
        endforeach()
    endforeach()
    set(${variable} "${signature}" PARENT_SCOPE)
endfunction()

# kvel_add_tests(LIBS <link libraries...>): one Qt Test program per tst_*.cpp in
# the calling folder, registered with CTest under "<folder>/<name>".
function(kvel_add_tests)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp")
    get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
    set_property(GLOBAL APPEND PROPERTY KVEL_BUILT_TESTS ${tests})
    set(libraries kvel_testsupport ${ARG_LIBS} Qt6::Test)
    kvel_moc_test_headers(${folder} ${libraries})
    if(TARGET ${folder}_test_classes)
        list(APPEND libraries ${folder}_test_classes)
    endif()
    set(targets)
    foreach(source ${tests})
        get_filename_component(name "${source}" NAME_WE)
        set(target "${folder}_${name}")
        add_executable(${target} "${source}")
        target_link_libraries(${target} PRIVATE ${libraries})
        kvel_moc_test_source(${target} "${source}" ${name})
        kvel_find_programs(${target})
        list(APPEND targets ${target})
        # In a HOME and XDG folders of its own; the starting HOME is checked around the run.
        add_test(NAME "${folder}/${name}"
            COMMAND sh "${CMAKE_SOURCE_DIR}/tests/user-folders.sh" "${CMAKE_BINARY_DIR}/tests/users/${target}"
                    $<TARGET_FILE:${target}>)
        set_tests_properties("${folder}/${name}" PROPERTIES
            TIMEOUT 300
            FIXTURES_REQUIRED kvel_starting_home
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KVEL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};${KVEL_STARTING_HOME_LIBRARY_ENV}")
        # Qt Test exits 0 when functions skip. Such a program shows as skipped (never
        # when anything failed); where every test must run (CI) it fails instead.
        if(KVEL_REQUIRE_ALL_TESTS)
            set_tests_properties("${folder}/${name}" PROPERTIES FAIL_REGULAR_EXPRESSION "SKIP   : ")
        else()
            set_tests_properties("${folder}/${name}" PROPERTIES
                SKIP_REGULAR_EXPRESSION "Totals: [0-9]+ passed, 0 failed, [1-9][0-9]* skipped")
        endif()
    endforeach()
    kvel_share_precompiled_headers(${targets})
endfunction()

# kvel_moc_test_source(<target> <source> <name>): the test's own classes, which its
# source declares and ends by including "<name>.moc". Moc runs on that one file with no
# include paths: the test needs nothing from the headers, and following them through
# Qt's made moc cost more than compiling many a test.
function(kvel_moc_test_source target source name)
    set(folder "${CMAKE_CURRENT_BINARY_DIR}/test_moc")
    set(output "${folder}/${name}.moc")
    add_custom_command(OUTPUT "${output}"
        COMMAND Qt6::moc -o "${output}" "${source}"
        DEPENDS "${source}" Qt6::moc
        COMMENT "Moc for ${name}.cpp" VERBATIM)
    set_target_properties(${target} PROPERTIES AUTOMOC OFF)
    target_sources(${target} PRIVATE "${output}")
    target_include_directories(${target} PRIVATE "${folder}")
endfunction()

# kvel_moc_test_headers(<folder> <libraries...>): classes that the folder's own headers
# declare (a test double, a rig shared by its tests) get their moc code in the library
# <folder>_test_classes, which each test of the folder links. Every header goes through
# moc, which writes an empty file for one without classes, so a class added to a header
# later needs no new configuration.
function(kvel_moc_test_headers folder)
    file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    if(NOT headers)
        return()
    endif()
    set(outputs)
    foreach(header ${headers})
        get_filename_component(name "${header}" NAME_WE)
        set(output "${CMAKE_CURRENT_BINARY_DIR}/test_moc/moc_${name}.cpp")
        add_custom_command(OUTPUT "${output}"
            COMMAND Qt6::moc --no-notes -o "${output}" "${header}"
            DEPENDS "${header}" Qt6::moc
            COMMENT "Moc for ${name}.h" VERBATIM)
        list(APPEND outputs "${output}")
    endforeach()
    add_library(${folder}_test_classes STATIC ${outputs})
    set_target_properties(${folder}_test_classes PROPERTIES AUTOMOC OFF)
    target_link_libraries(${folder}_test_classes PUBLIC ${ARGN})
endfunction()

# kvel_find_programs(<target>): a test or benchmark that drives a built program finds
# it through the definition KVEL_<PROGRAM>_PATH, and is built after it.
function(kvel_find_programs target)
    foreach(program kvel-collector kvel-email-render kvel-launcher kvel-settings-ui kvel-migration-helper)
        if(TARGET ${program})
            string(TOUPPER "${program}" macro)
            string(REPLACE "-" "_" macro "${macro}")
            target_compile_definitions(${target} PRIVATE ${macro}_PATH="$<TARGET_FILE:${program}>")
            add_dependencies(${target} ${program})
        endif()
    endforeach()
endfunction()
