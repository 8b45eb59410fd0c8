# Run by CPack in its staging folder, before it packs.
set(folder ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/orvale-monitor)
if(NOT EXISTS ${folder}/orvale-monitor)
    message(FATAL_ERROR "no monitor in ${folder}")
endif()
file(CREATE_LINK /var/lib/orvale-monitor/orvale-monitor.manifest
     ${folder}/orvale-monitor.manifest SYMBOLIC)
