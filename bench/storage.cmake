# The file keychain's move with a journal of many keys, against reading and writing the same file.
if(TARGET brisko_platform)
  add_executable(keychain_journal_bench ${CMAKE_CURRENT_LIST_DIR}/KeychainJournalBench.cpp)
  target_link_libraries(keychain_journal_bench PRIVATE brisko_platform)
endif()
