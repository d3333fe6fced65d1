rz_bench(video_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_bench.cpp DEPS platform_media plugins_video_player testing)
