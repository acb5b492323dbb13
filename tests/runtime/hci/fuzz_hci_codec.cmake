# fuzz_hci_codec starts from the events, structures and packets of the codec's
# test tables: a small program writes them as seed files at build time.
if(BT_FUZZ)
  add_executable(runtime_hci_codec_seeds ${dir}/hci_codec_seeds.cpp)
  target_link_libraries(runtime_hci_codec_seeds PRIVATE runtime_internal)
  set(hci_codec_seed_dir ${CMAKE_BINARY_DIR}/fuzz-seeds/runtime_${stem})
  set(hci_codec_seed_list ${hci_codec_seed_dir}.list)
  add_custom_command(OUTPUT ${hci_codec_seed_list}
    COMMAND runtime_hci_codec_seeds ${hci_codec_seed_dir} ${hci_codec_seed_list}
    DEPENDS runtime_hci_codec_seeds
    COMMENT "Seeds of fuzz_hci_codec from the codec's test tables")
  add_custom_target(runtime_hci_codec_seed_files ALL DEPENDS ${hci_codec_seed_list})
endif()
bt_add_fuzzer(NAME runtime_${stem} SOURCES ${src} LIBS runtime_internal ARGS -seed_inputs=@${hci_codec_seed_list})
if(TARGET runtime_${stem})
  add_dependencies(runtime_${stem} runtime_hci_codec_seed_files)
endif()
