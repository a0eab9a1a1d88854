# Workarounds for building with Debian 12's clang 16 (the fuzz build) against
# its libstdc++ 12 and asio. Drop this file once the toolchain is newer.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 offers std::expected only when __cpp_concepts says 202002.
  # Clang 16 implements what that value stands for (conditionally trivial
  # special members) but still reports the older value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  # Debian 12's asio looks for clang's old experimental coroutines only.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()
