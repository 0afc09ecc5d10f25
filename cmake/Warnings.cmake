function(vyr_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
