# Each library exposes only its own folder's headers, still included as "<folder>/name.h": the
# folder's include root in the build tree holds one link, <folder> -> src/<folder>, so a target
# that includes another folder's header must link that folder's library to find it.
function(veltrano_folder_headers target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
