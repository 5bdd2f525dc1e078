# Include folders that show a target's users only the headers they may use.
# Sources include by their path from the top of the tree ("host/tarnel/file.h",
# "backup/manager.h"), so the top of the tree as an include folder would show
# everything, core/'s private headers too. A view is a folder in the build tree
# with links to the source folders it shows; a target puts its view among its
# public include folders, and its users see those folders and nothing else.
#
# vorn_source_view(NAME DIR...) links each DIR (a folder of the tree, relative
# to its top) into ${CMAKE_BINARY_DIR}/views/NAME and sets VORN_VIEW_<NAME> to
# that folder.
function(vorn_source_view name)
  set(view ${CMAKE_BINARY_DIR}/views/${name})
  foreach(dir ${ARGN})
    get_filename_component(parent ${view}/${dir} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${view}/${dir} SYMBOLIC)
  endforeach()
  set(VORN_VIEW_${name} ${view} PARENT_SCOPE)
endfunction()

# What a host and the module compile against: the host interfaces and the
# declarations of the core runtime library. Installed as it stands.
vorn_source_view(host host)
# The module's layers, for each other and for the host tool.
vorn_source_view(layers host module collections exclusions backup)
# The reference host's layers, one view each: a layer sees its own folder and,
# through what it links, the layers below it, never one above.
foreach(_vorn_layer platform driver store detect operations watch cli)
  vorn_source_view(host_${_vorn_layer} tools/vorn-host/${_vorn_layer})
endforeach()
# Owners of the platform's handles (descriptors, directory streams, pipes):
# header-only, for the core library's platform code and the host tool alike.
vorn_source_view(handles core/handles)
# The fault control of the core library's test build.
vorn_source_view(core_testing core/testing)
