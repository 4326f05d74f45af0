# The served set is exactly these ten files. A stray file in static/ would be
# compiled in and served, a missing one would 404 behind every link to it, so
# the configure step stops on either.
#
#   cellar_check_static_members(<folder>)
set(CELLAR_STATIC_MEMBERS
  favicon.svg
  hosted.html
  index.html
  install.html
  pricing.html
  privacy.html
  sources.html
  tailwind.min.css
  terms.html
  worldmap.svg
)

function(cellar_check_static_members folder)
  # Same view of the folder as the embedding step: hidden entries are skipped there too.
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE "${folder}" "${folder}/*")
  list(FILTER entries EXCLUDE REGEX "^\\.")
  set(extra ${entries})
  list(REMOVE_ITEM extra ${CELLAR_STATIC_MEMBERS})
  set(missing ${CELLAR_STATIC_MEMBERS})
  list(REMOVE_ITEM missing ${entries})
  if(extra OR missing)
    list(JOIN CELLAR_STATIC_MEMBERS ", " all)
    set(text "${folder} must hold exactly the served files: ${all}")
    if(extra)
      list(JOIN extra ", " extra_text)
      string(APPEND text "\n  not served, remove: ${extra_text}")
    endif()
    if(missing)
      list(JOIN missing ", " missing_text)
      string(APPEND text "\n  missing: ${missing_text}")
    endif()
    message(FATAL_ERROR "${text}")
  endif()
endfunction()
