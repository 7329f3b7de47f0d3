# The toolchain of the web preset: Emscripten's own toolchain file, found through em-config
# wherever Emscripten is installed.
find_program(VORX_EM_CONFIG em-config REQUIRED)
execute_process(COMMAND ${VORX_EM_CONFIG} EMSCRIPTEN_ROOT
  OUTPUT_VARIABLE vorx_emscripten_root OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
include(${vorx_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake)

# The linker runs JavaScript tools that need the acorn parser. Debian ships it as a system
# module, which a Node.js from elsewhere does not look for.
execute_process(COMMAND node -e "require('acorn')" RESULT_VARIABLE vorx_no_acorn
  OUTPUT_QUIET ERROR_QUIET)
if(vorx_no_acorn AND EXISTS /usr/share/nodejs/acorn)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
endif()
