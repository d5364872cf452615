# qb_embed_page(<target> <page dir> <prefix>): a static library holding the page's files,
# brotli-compressed, and the function std::span<const Asset> <prefix>_assets().
function(qb_embed_page target page_dir prefix)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${page_dir}/*)
  add_custom_command(
    OUTPUT ${out}/assets.S ${out}/assets_table.cpp
    COMMAND qb-embed-assets ${page_dir} ${out} ${prefix}
    DEPENDS qb-embed-assets ${page_files}
    COMMENT "Embedding ${page_dir}"
    VERBATIM)
  set_source_files_properties(${out}/assets.S PROPERTIES LANGUAGE ASM OBJECT_DEPENDS
                              "${page_files}")
  add_library(${target} STATIC ${out}/assets.S ${out}/assets_table.cpp)
  # The table needs only qb_desktop_core's declarations; every program that embeds a page links
  # the framework itself, statically or (test hosts) through the shared back end.
  target_include_directories(${target} PRIVATE
                             $<TARGET_PROPERTY:qb_desktop_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE
                             $<TARGET_PROPERTY:qb_desktop_core,INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
