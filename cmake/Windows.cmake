# Windows only: the programs' resources (icon, version, manifest), included after src/.
function(veltrano_windows_resources target description with_icon)
  if(NOT TARGET ${target})
    return()
  endif()
  set(VELTRANO_RC_NAME ${target})
  set(VELTRANO_RC_DESCRIPTION "${description}")
  set(VELTRANO_RC_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(VELTRANO_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(VELTRANO_RC_MANIFEST "${CMAKE_BINARY_DIR}/resources/${target}.manifest")
  if(with_icon)
    set(VELTRANO_RC_ICON "1 ICON \"${PROJECT_SOURCE_DIR}/icons/favicon.ico\"")
  else()
    set(VELTRANO_RC_ICON "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/resources/windows/veltrano.manifest ${VELTRANO_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/resources/windows/program.rc.in
                 ${CMAKE_BINARY_DIR}/resources/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/resources/${target}.rc)
  set_property(SOURCE ${CMAKE_BINARY_DIR}/resources/${target}.rc TARGET_DIRECTORY ${target}
               APPEND PROPERTY OBJECT_DEPENDS ${VELTRANO_RC_MANIFEST} ${PROJECT_SOURCE_DIR}/icons/favicon.ico)
endfunction()

# The targets are made in src/app and src/cli; look them up once the whole tree is configured.
function(veltrano_windows_programs)
  veltrano_windows_resources(veltrano "Veltrano" TRUE)
  veltrano_windows_resources(veltrano-cli "Veltrano command line" TRUE)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL veltrano_windows_programs)
