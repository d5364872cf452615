if(QB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # A sanitized position-independent program spends a third of its start-up applying some
  # 300k relative relocations (the sanitizers' metadata); each test case is its own process.
  # Sanitized programs are never shipped, so they are linked at a fixed address.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # Line tables are all a sanitizer report needs (file:line of every frame); full debug
  # information makes the objects several times larger and slower to build, link and package.
  option(QB_SANITIZE_FULL_DEBUG "Full debug information (-g) in the sanitized Debug build" OFF)
  if(NOT QB_SANITIZE_FULL_DEBUG)
    add_compile_options($<$<CONFIG:Debug>:-g1>)
  endif()
endif()
