# lumora_unsanitized(<target>): builds <target> without the sanitizer flags
# that a sanitizer build adds to every target.
#
# The web process extension is loaded into the engine's web processes, which
# are the engine's programs, built without a sanitizer, and a sanitizer's
# runtime cannot be loaded into a process after its start: in sanitizer
# builds the extension must be built as usual, or it would not load.
function(lumora_unsanitized target)
  foreach(_property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(_options ${target} ${_property})
    if(_options)
      list(FILTER _options EXCLUDE REGEX "^-fsanitize")
      set_target_properties(${target} PROPERTIES ${_property} "${_options}")
    endif()
  endforeach()
endfunction()
