#pragma once
// Numbers of the dialog templates, the icon and the controls, shared by the
// resource script and the code. Plain #defines, so that the resource
// compiler can read this file too.

#define IDR_MAINFRAME 128
#define IDD_QM462_DIALOG 102
#define IDD_TUNER 132
#define IDD_CHANNEL 134

// Tuner pane
#define IDC_IPADDRESS 1001
#define IDC_TUNER_GROUP 1002
#define IDC_SET_ADDRESS 1004
#define IDC_SET_WINDOW 1005
#define IDC_INFO1 1021
#define IDC_INFO2 1022
#define IDC_WINDOW 1023

// Channel pane
#define IDC_FREQ 1005
#define IDC_CH_TITLE 1006
#define IDC_RSSI 1007
#define IDC_SNR 1008
#define IDC_MP 1009
#define IDC_VALID 1010
#define IDC_PILOT 1011
#define IDC_STEREO 1012
#define IDC_FREQ_LABEL 1013
#define IDC_RSSI_LABEL 1014
#define IDC_SNR_LABEL 1015
#define IDC_MP_LABEL 1016
#define IDC_VALID_LABEL 1017
#define IDC_PILOT_LABEL 1018
#define IDC_STEREO_LABEL 1019

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
