# VOKTERM.EXE, sealed after linking: vokpatch records the file's size and the
# block's offset in the seal record behind the settings fields.
add_executable(vokterm ${CMAKE_SOURCE_DIR}/assistant/vokterm_main.cc)
target_link_libraries(vokterm PRIVATE vokassistant)
set_target_properties(vokterm PROPERTIES OUTPUT_NAME VOKTERM.EXE)
add_dependencies(vokterm vokpatch)
add_custom_command(TARGET vokterm POST_BUILD
  COMMAND $<TARGET_FILE:vokpatch> --seal $<TARGET_FILE:vokterm>
  COMMENT "Sealing VOKTERM.EXE"
  VERBATIM)
