# Every library that a program loads at run time has one shape: the module (into the host), the
# LV2 and LADSPA plug-ins (into their hosts) and the plot (into the tool). None carries the "lib"
# prefix; on Linux every symbol resolves at link time, where the sanitizer runtimes allow it, and
# libraries it does not use are dropped; on Windows it exports only what it marks for export.
#   shelving_eq_loadable_module(<target> <source>...
#     [MODULE_CODE]       the module's flags (float rules, no exceptions, no RTTI) and hidden
#                         symbols; without it, the flags of the rest of our code and the C++
#                         runtime linked in as the tool has it
#     [OUTPUT_NAME <name>] [OUTPUT_DIRECTORY <dir>]
#     [INCLUDES <dir>...] [LIBRARIES <library>...])
function(shelving_eq_loadable_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "MODULE_CODE" "OUTPUT_NAME;OUTPUT_DIRECTORY"
                        "INCLUDES;LIBRARIES")
  add_library(${target} MODULE ${arg_UNPARSED_ARGUMENTS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${arg_INCLUDES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
  set_target_properties(${target} PROPERTIES PREFIX "")
  if(arg_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME})
  endif()
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  endif()
  if(arg_MODULE_CODE)
    target_compile_options(${target} PRIVATE ${SHELVING_EQ_MODULE_FLAGS})
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                               VISIBILITY_INLINES_HIDDEN ON)
  else()
    target_compile_options(${target} PRIVATE ${SHELVING_EQ_CODE_FLAGS})
    shelving_eq_static_cxx_runtime(${target})
  endif()
  if(WIN32)
    # Without this the linker exports every symbol when none is marked dllexport.
    target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols)
  else()
    if(SHELVING_EQ_LINK_DEFS)
      target_link_options(${target} PRIVATE -Wl,-z,defs)
    endif()
    target_link_options(${target} PRIVATE -Wl,--as-needed)
    target_link_libraries(${target} PRIVATE m)
  endif()
endfunction()
