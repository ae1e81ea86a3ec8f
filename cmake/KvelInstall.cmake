# cmake --install: the four programs go into one private folder, where the collector finds
# the settings library and the card renderer and the launcher finds the collector; the two
# that people start are linked into the bin folder. Both resolve their own folder through
# /proc/self/exe, so the links lead them to the real one.
include(GNUInstallDirs)
set(KVEL_INSTALL_PROGRAM_DIR "${CMAKE_INSTALL_LIBEXECDIR}/kvel-inkrow-native")

foreach(program kvel-collector kvel-email-render kvel-launcher)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION "${KVEL_INSTALL_PROGRAM_DIR}")
    endif()
endforeach()
if(TARGET kvel-settings-ui)
    install(TARGETS kvel-settings-ui LIBRARY DESTINATION "${KVEL_INSTALL_PROGRAM_DIR}")
endif()

foreach(program kvel-collector kvel-launcher)
    if(TARGET ${program})
        # Relative, so the installed tree can be moved or staged with DESTDIR.
        file(RELATIVE_PATH target "/${CMAKE_INSTALL_BINDIR}" "/${KVEL_INSTALL_PROGRAM_DIR}/${program}")
        install(CODE "
            set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
            message(STATUS \"Installing: \${link} -> ${target}\")
            file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
            file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)
        ")
    endif()
endforeach()

# "programs": the four that go together, without the test programs.
add_custom_target(programs)
foreach(program kvel-collector kvel-email-render kvel-launcher kvel-settings-ui)
    if(TARGET ${program})
        add_dependencies(programs ${program})
    endif()
endforeach()
