# quarn_include_folder(TARGET SCOPE): the include folder of a library whose headers are
# included as "<folder>/<header>" (uvlite/tcp.hpp, quarnmq/quarnmq.hpp). It holds one
# link, named like the library's source folder and pointing at it, so that the target's
# users find its headers and nothing else of the tree.
function(quarn_include_folder target scope)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/include)
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(MAKE_DIRECTORY ${folder})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${folder}/${name} SYMBOLIC)
  target_include_directories(${target} ${scope} ${folder})
endfunction()
