# Points imported third-party targets at their static archives, where the
# system has one beside the shared library.

# The archive beside a shared library path, or "" when there is none.
function(vestoria_static_twin out path)
  set(${out} "" PARENT_SCOPE)
  if(path MATCHES "\\.so(\\.[0-9.]+)?$")
    string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${path}")
    if(EXISTS "${archive}")
      set(${out} "${archive}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Imported targets with an IMPORTED_LOCATION (per configuration or not).
function(vestoria_prefer_static_location target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO
               IMPORTED_LOCATION_DEBUG IMPORTED_LOCATION_NOCONFIG)
    get_target_property(loc ${target} ${prop})
    if(loc)
      vestoria_static_twin(archive "${loc}")
      if(archive)
        set_target_properties(${target} PROPERTIES ${prop} "${archive}")
      endif()
    endif()
  endforeach()
endfunction()

# pkg-config targets list their libraries as full paths in their link list.
function(vestoria_prefer_static_links target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    return()
  endif()
  set(result "")
  foreach(l IN LISTS links)
    vestoria_static_twin(archive "${l}")
    if(archive)
      list(APPEND result "${archive}")
    else()
      list(APPEND result "${l}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${result}")
endfunction()

foreach(t Boost::json ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA)
  vestoria_prefer_static_location(${t})
endforeach()
foreach(t PkgConfig::BROTLI PkgConfig::BROTLIDEC PkgConfig::ZSTD PkgConfig::DEFLATE)
  vestoria_prefer_static_links(${t})
endforeach()
add_link_options($<$<LINK_LANGUAGE:CXX>:-static-libstdc++> $<$<LINK_LANGUAGE:CXX>:-static-libgcc>)
# GCC refers to __cxa_pure_virtual weakly from vtables, and a weak reference
# takes nothing from an archive: without a strong one the slots would stay
# unresolved, looked up by the loader on every start and null when called.
add_link_options($<$<LINK_LANGUAGE:CXX>:-Wl,--undefined=__cxa_pure_virtual>)
