#pragma once

#include <json/json.h>

#include <map>
#include <string>

// The media bridge: the main program's calls into vxmedia where a JSON text is converted, a
// device id looked up, the watermark placed or a volume decided, and its two settings files
// "basic.json" and "usercfg.json". No state of its own; callable from any thread. Also the
// co-host layout (addAgoraFilter, removeAgoraFilter, setCameraCropPos).

using DeviceMap = std::map<std::string, std::string>; // name -> id, in name order

void getSourceSettings(const std::string& sourceName, Json::Value& out);
void setSourceResolution(const std::string& sourceName, const std::string& resolution);
void getCameraResolutions(DeviceMap& out);
std::string getCameraDeviceId();
void coreAudioCaptureDevice(const std::string& sourceName, DeviceMap& out);
bool setAudioCaptureDevice(const std::string& sourceName, const std::string& deviceId);
void getAudioDeviceId(const std::string& sourceName, std::string& out);
std::string getAudioDeviceName(const std::string& sourceName);
std::string getCameraName();
bool getCameraList(DeviceMap& out);
bool hasCameraSource();
void setWaterMarkPos();

bool getBasicConfigJson(Json::Value& out);
bool getUserConfigJson(Json::Value& out);
void saveUserConfigJson(const std::string& key, const std::string& value);
// Writes root whole to basic.json (compact text); false, logged, when the write fails. Like every
// write of the two settings files it is atomic: the old file or the new one, never a cut one.
bool saveBasicConfigJson(const Json::Value& root);
std::string getBasicConfigValue(const std::string& key);
std::string getUserConfigValue(const std::string& key);

bool setObsSourceVolume(const std::string& sourceName, int percent);
int getOutputVolume();

// Co-host layout.
void addAgoraFilter(const std::string& channelId, const std::string& ownUserId);
void removeAgoraFilter();
void setCameraCropPos(int cameraWidth, int cameraHeight);
