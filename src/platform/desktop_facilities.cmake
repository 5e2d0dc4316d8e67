# The desktop facilities the back end reaches on Linux: the credential store (libsecret), the
# HKEY_CURRENT_USER stand-in, start at login and link handling on XDG desktops.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_library(quenby_desktop_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/os_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/self_exe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_dirs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hkcu_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_desktop_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_url_handler.cpp
)
# Headers are included as "platform/<name>.h".
target_include_directories(quenby_desktop_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(quenby_desktop_platform PUBLIC quenby_common quenby_store quenby_config
                      PRIVATE PkgConfig::LIBSECRET)
