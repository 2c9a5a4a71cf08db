# cmake -DNM=<nm> -DMODULE=<module.so> -DOUT=<list> -P KovraModuleExports.cmake
# Writes the dynamic list of the program symbols a module binds to as it loads: each symbol of ours
# (kovra::) that the module leaves undefined, or defines only weakly (inline functions, their
# static locals, vtables), so that it and the program share one copy. The program exports those
# alone: a table of every symbol of ours would cost it about 2 MB resident.
# Beside it, <list>.required: the linker options ("--undefined") that make the program take from the
# static libraries the object defining each symbol the module leaves undefined, even where the
# program itself calls none of it (without unity groups an object holds one source file); the
# program's link then checks that each one is defined and exported (KovraModuleCheck.cmake).
execute_process(COMMAND ${NM} -D --format=posix ${MODULE}
  OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(names "")
set(required "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]*5kovra[^ ]*) ([UWVu])( |$)")
    list(APPEND names "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_2 STREQUAL "U")
      list(APPEND required "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES required)
list(SORT required)
set(options "")
foreach(name IN LISTS required)
  string(APPEND options "--undefined=${name}\n")
endforeach()
file(WRITE ${OUT}.required.new "${options}")
file(COPY_FILE ${OUT}.required.new ${OUT}.required ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.required.new)
list(REMOVE_DUPLICATES names)
list(SORT names)
set(text "{\n")
foreach(name IN LISTS names)
  string(APPEND text "  \"${name}\";\n")
endforeach()
string(APPEND text "};\n")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
