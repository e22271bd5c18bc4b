# The house: every folder of src/ is one layer, listed here bottom to top
# with the folders its files may include. A file includes from its own
# folder and from those; never from a folder above its own. The builds
# (CMakeLists.txt, src/platform/dos/CMakeLists.txt), the layer check
# (tests/check_layers.cmake) and tools/include-graph read this list, and
# each folder's README.md says the same in its "May include:" line.

# The portable core: freestanding C++ that sees the machine only through
# the seam. Every build of the tool compiles these folders as they are.
set(KELVAROS_CORE_LAYERS seam maps ports display steps driver)

# The backends and the simulated machine, under src/platform.
set(KELVAROS_PLATFORM_LAYERS
  platform/hosted platform/common
  platform/machine platform/sim platform/dos_cpu platform/linux_trap platform/sim_program
  platform/linux platform/dos)

set(KELVAROS_LAYERS ${KELVAROS_CORE_LAYERS} ${KELVAROS_PLATFORM_LAYERS})

set(KELVAROS_SEES_seam "")
set(KELVAROS_SEES_maps "")
set(KELVAROS_SEES_ports seam maps)
set(KELVAROS_SEES_display seam)
set(KELVAROS_SEES_steps seam maps ports display)
set(KELVAROS_SEES_driver seam maps ports display steps)
set(KELVAROS_SEES_platform/hosted "")
set(KELVAROS_SEES_platform/common seam maps)
set(KELVAROS_SEES_platform/machine seam maps platform/common)
set(KELVAROS_SEES_platform/sim seam maps platform/common platform/machine)
set(KELVAROS_SEES_platform/dos_cpu seam maps platform/common platform/machine)
set(KELVAROS_SEES_platform/linux_trap seam maps platform/common platform/machine)
set(KELVAROS_SEES_platform/sim_program
  seam maps platform/common platform/machine platform/sim platform/dos_cpu platform/linux_trap)
set(KELVAROS_SEES_platform/linux seam maps platform/common)
set(KELVAROS_SEES_platform/dos seam platform/common)
