# The drivers' shared skeleton (ring records, skb paths, probe steps); the sync template is a
# header here.
zent_kernel_component(intel_common SOURCES ${ZENT_INTEL_HOST}/common/intel_skel.cc)
target_include_directories(intel_common PRIVATE ${ZENT_KERNEL_DIR})
