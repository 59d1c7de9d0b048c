# The datamover and its block allocator.
set(DM_DIR ${CMAKE_CURRENT_LIST_DIR})

zent_kernel_component(datamover SOURCES
  ${DM_DIR}/alist.cc
  ${DM_DIR}/datamover.cc
  ${DM_DIR}/cm_map.cc
  ${DM_DIR}/cs_backing.cc
  ${DM_DIR}/cs_pages.cc)

zent_kernel_test(alist_test
  SOURCES ${DM_DIR}/tests/alist_test.cc
  COMPONENTS datamover)

zent_add_bench(alist_bench SOURCES ${DM_DIR}/bench/alist_bench.cc)
zent_kernel_link(alist_bench COMPONENTS datamover)
target_include_directories(alist_bench PRIVATE ${ZENT_KERNEL_DIR})

foreach(t datamover_init datamover_objects datamover_area datamover_concurrency datamover_mapping
          datamover_faults datamover_pages_concurrency)
  zent_kernel_test(${t}_test
    SOURCES ${DM_DIR}/tests/${t}_test.cc ${DM_DIR}/tests/datamover_test_helpers.cc
            ${DM_DIR}/tests/datamover_region_helpers.cc
    COMPONENTS datamover)
endforeach()

# A walk through the datamover for people (scripts/run.d/30-datamover.sh).
add_executable(datamover-demo ${DM_DIR}/tests/datamover_demo.cc ${DM_DIR}/tests/datamover_test_helpers.cc
               ${DM_DIR}/tests/datamover_region_helpers.cc)
zent_kernel_link(datamover-demo COMPONENTS datamover)
target_include_directories(datamover-demo PRIVATE ${ZENT_KERNEL_DIR})
