-- Tables the daemon reads and writes. The front end owns the schema in an
-- installation; this file lets the daemon run and be tested on its own.
-- `over` is a reserved word on current servers and is always quoted.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS zorv (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL DEFAULT '',
  password VARCHAR(64) NOT NULL DEFAULT '',
  provider INT NOT NULL DEFAULT 0,
  group_id INT NOT NULL DEFAULT 0,
  host VARCHAR(64) NOT NULL DEFAULT '',
  port INT NOT NULL DEFAULT 0,
  alive TINYINT NOT NULL DEFAULT 0,
  `signal` VARCHAR(32) NOT NULL DEFAULT '',
  gsm_status VARCHAR(64) NOT NULL DEFAULT '',
  voip_status VARCHAR(64) NOT NULL DEFAULT '',
  voip_state VARCHAR(64) NOT NULL DEFAULT '',
  num VARCHAR(64) NOT NULL DEFAULT '',
  keepalive_time DATETIME NULL,
  keepalive_time_t BIGINT NOT NULL DEFAULT 0,
  gsm_login_time DATETIME NULL,
  gsm_login_time_t BIGINT NOT NULL DEFAULT 0,
  imei VARCHAR(128) NOT NULL DEFAULT '',
  imsi VARCHAR(128) NULL DEFAULT NULL,
  iccid VARCHAR(128) NOT NULL DEFAULT '',
  carrier VARCHAR(128) NOT NULL DEFAULT '',
  remain_time INT NOT NULL DEFAULT -1,
  remain_count INT NOT NULL DEFAULT -1,
  remain_count_d INT NOT NULL DEFAULT -1,
  count_limit_d INT NOT NULL DEFAULT -1,
  bal DOUBLE NOT NULL DEFAULT 0,
  bal_time DATETIME NULL,
  last_call_record_id INT NOT NULL DEFAULT 0,
  CELLINFO VARCHAR(128) NOT NULL DEFAULT '',
  CGATT VARCHAR(128) NOT NULL DEFAULT '',
  BCCH VARCHAR(128) NOT NULL DEFAULT '',
  report_mail VARCHAR(255) NOT NULL DEFAULT '',
  fwd_mail_enable TINYINT NOT NULL DEFAULT 0,
  report_http VARCHAR(255) NOT NULL DEFAULT '',
  fwd_http_enable TINYINT NOT NULL DEFAULT 0,
  auto_num_c INT NOT NULL DEFAULT 0,
  KEY zorv_name (name),
  KEY zorv_keepalive (keepalive_time_t)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS prov (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  prov VARCHAR(64) NOT NULL DEFAULT '',
  inter VARCHAR(16) NULL DEFAULT NULL,
  local VARCHAR(16) NULL DEFAULT NULL,
  auto_num_ussd VARCHAR(64) NOT NULL DEFAULT '',
  num_prefix VARCHAR(64) NOT NULL DEFAULT '',
  num_postfix VARCHAR(64) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS message (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  userid INT NOT NULL DEFAULT 0,
  type INT NOT NULL DEFAULT 0,
  msg TEXT NULL,
  tel MEDIUMTEXT NULL,
  prov VARCHAR(64) NOT NULL DEFAULT '0',
  receiverid MEDIUMTEXT NULL,
  receiverid1 MEDIUMTEXT NULL,
  receiverid2 MEDIUMTEXT NULL,
  groupid MEDIUMTEXT NULL,
  groupid1 MEDIUMTEXT NULL,
  groupid2 MEDIUMTEXT NULL,
  recv MEDIUMTEXT NULL,
  recv1 MEDIUMTEXT NULL,
  recv2 MEDIUMTEXT NULL,
  total INT NOT NULL DEFAULT 1,
  crontime BIGINT NOT NULL DEFAULT 0,
  stoptime BIGINT NOT NULL DEFAULT 0,
  `over` INT NOT NULL DEFAULT 0,
  time DATETIME NULL,
  zorvid INT NOT NULL DEFAULT 0,
  card_id INT NOT NULL DEFAULT 0,
  card VARCHAR(64) NOT NULL DEFAULT '',
  resend INT NOT NULL DEFAULT 0,
  KEY message_due (`over`, crontime),
  KEY message_stop (`over`, stoptime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS sends (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  messageid INT NOT NULL DEFAULT 0,
  userid INT NOT NULL DEFAULT 0,
  telnum VARCHAR(64) NOT NULL DEFAULT '',
  recvid INT NOT NULL DEFAULT 0,
  recvlev INT NOT NULL DEFAULT 0,
  provider INT NOT NULL DEFAULT 0,
  zorvid INT NOT NULL DEFAULT 0,
  total INT NOT NULL DEFAULT 0,
  `over` INT NOT NULL DEFAULT 0,
  sms_no INT NOT NULL DEFAULT 0,
  error_no INT NOT NULL DEFAULT 0,
  received TINYINT NOT NULL DEFAULT 0,
  time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  KEY sends_message (messageid),
  KEY sends_delivery (zorvid, sms_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS receiver (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tel VARCHAR(64) NULL DEFAULT NULL,
  provider INT NOT NULL DEFAULT 0,
  name VARCHAR(64) NOT NULL DEFAULT '',
  tel1 VARCHAR(64) NULL DEFAULT NULL,
  provider1 INT NOT NULL DEFAULT 0,
  name1 VARCHAR(64) NOT NULL DEFAULT '',
  tel2 VARCHAR(64) NULL DEFAULT NULL,
  provider2 INT NOT NULL DEFAULT 0,
  name2 VARCHAR(64) NOT NULL DEFAULT '',
  KEY receiver_tel (tel),
  KEY receiver_tel1 (tel1),
  KEY receiver_tel2 (tel2)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS recvgroup (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  recvid INT NOT NULL DEFAULT 0,
  groupsid INT NOT NULL DEFAULT 0,
  KEY recvgroup_group (groupsid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS receive (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  srcnum VARCHAR(64) NOT NULL DEFAULT '',
  provid INT NOT NULL DEFAULT 0,
  msg TEXT NULL,
  zorvid INT NOT NULL DEFAULT 0,
  zorvname VARCHAR(64) NOT NULL DEFAULT '',
  srcid INT NOT NULL DEFAULT 0,
  srcname VARCHAR(64) NOT NULL DEFAULT '',
  srclevel INT NOT NULL DEFAULT 0,
  time DATETIME NULL,
  smscnum VARCHAR(64) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS record (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  zorvid INT NOT NULL DEFAULT 0,
  dir INT NOT NULL DEFAULT 0,
  num VARCHAR(64) NOT NULL DEFAULT '',
  time DATETIME NULL,
  expiry INT NOT NULL DEFAULT -1
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS USSD (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  TERMID VARCHAR(64) NOT NULL DEFAULT '',
  USSD_MSG VARCHAR(320) NOT NULL DEFAULT '',
  USSD_RETURN TEXT NULL,
  ERROR_MSG TEXT NULL,
  type INT NOT NULL DEFAULT 0,
  INSERTTIME DATETIME NULL,
  card VARCHAR(64) NOT NULL DEFAULT '',
  recharge_ok TINYINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS auto (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  auto_reply INT NOT NULL DEFAULT 0,
  reply_num_except TEXT NULL,
  reply_msg TEXT NULL,
  auto_send INT NOT NULL DEFAULT 0,
  auto_send_num TEXT NULL,
  auto_send_msg TEXT NULL,
  auto_send_timeout INT NOT NULL DEFAULT 0,
  all_send_num TEXT NULL,
  all_send_msg TEXT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS auto_ussd (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  crontime INT NOT NULL DEFAULT 0,
  next_time BIGINT NOT NULL DEFAULT 0,
  fixed_next_time BIGINT NOT NULL DEFAULT 0,
  last_time DATETIME NULL,
  recharge_con_type INT NOT NULL DEFAULT 0,
  fixed_time VARCHAR(16) NOT NULL DEFAULT '',
  remain_limit INT NOT NULL DEFAULT 0,
  bal_delay INT NOT NULL DEFAULT 0,
  prov_id INT NOT NULL DEFAULT 0,
  group_id INT NOT NULL DEFAULT 0,
  type INT NOT NULL DEFAULT 0,
  auto_ussd VARCHAR(128) NOT NULL DEFAULT '',
  auto_sms_num VARCHAR(64) NOT NULL DEFAULT '',
  auto_sms_msg VARCHAR(255) NOT NULL DEFAULT '',
  auto_disconnect_after_bal INT NOT NULL DEFAULT 0,
  auto_ussd_step2_start_r VARCHAR(128) NOT NULL DEFAULT '',
  auto_ussd_step2 VARCHAR(128) NOT NULL DEFAULT '',
  auto_ussd_step3_start_r VARCHAR(128) NOT NULL DEFAULT '',
  auto_ussd_step3 VARCHAR(128) NOT NULL DEFAULT '',
  auto_ussd_step4_start_r VARCHAR(128) NOT NULL DEFAULT '',
  auto_ussd_step4 VARCHAR(128) NOT NULL DEFAULT '',
  bal_sms_r VARCHAR(255) NOT NULL DEFAULT '',
  bal_ussd_r VARCHAR(255) NOT NULL DEFAULT '',
  bal_limit VARCHAR(32) NOT NULL DEFAULT '',
  bal_ussd_zero_match_char VARCHAR(128) NOT NULL DEFAULT '',
  bal_sms_zero_match_char VARCHAR(128) NOT NULL DEFAULT '',
  recharge_ussd VARCHAR(128) NOT NULL DEFAULT '',
  recharge_type INT NOT NULL DEFAULT 0,
  recharge_ussd1_zorv INT NOT NULL DEFAULT 0,
  recharge_ok_r VARCHAR(128) NOT NULL DEFAULT '',
  recharge_ok_r2 VARCHAR(128) NOT NULL DEFAULT '',
  re_step2_enable INT NOT NULL DEFAULT 0,
  re_step2_cmd VARCHAR(128) NOT NULL DEFAULT '',
  re_step2_ok_r VARCHAR(128) NOT NULL DEFAULT '',
  recharge_limit INT NOT NULL DEFAULT 0,
  recharge_sms_num VARCHAR(64) NOT NULL DEFAULT '',
  recharge_sms_msg VARCHAR(255) NOT NULL DEFAULT '',
  auto_reset_remain_enable INT NOT NULL DEFAULT 0,
  remain_set INT NOT NULL DEFAULT 0,
  send_sms VARCHAR(64) NOT NULL DEFAULT '',
  send_email VARCHAR(255) NOT NULL DEFAULT '',
  send_sms2 VARCHAR(64) NOT NULL DEFAULT '',
  send_mail2 VARCHAR(255) NOT NULL DEFAULT '',
  sms_report_zorv INT NOT NULL DEFAULT 0,
  disable_if_low_bal INT NOT NULL DEFAULT 0,
  disable_callout_when_bal INT NOT NULL DEFAULT 0,
  ussd2 VARCHAR(128) NOT NULL DEFAULT '',
  ussd2_ok_match VARCHAR(128) NOT NULL DEFAULT '',
  ussd22 VARCHAR(128) NOT NULL DEFAULT '',
  ussd22_ok_match VARCHAR(128) NOT NULL DEFAULT '',
  disable_if_ussd2_undone INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS recharge_card (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  card VARCHAR(64) NOT NULL DEFAULT '',
  prov_id INT NOT NULL DEFAULT 0,
  used INT NOT NULL DEFAULT 0,
  zorvid INT NOT NULL DEFAULT 0,
  use_time DATETIME NULL,
  KEY recharge_card_free (prov_id, used)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `system` (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  disable_status INT NOT NULL DEFAULT 0,
  report_mail VARCHAR(255) NOT NULL DEFAULT '',
  email_report_gsm_logout_enable INT NOT NULL DEFAULT 0,
  email_report_gsm_logout_time_limit INT NOT NULL DEFAULT 0,
  email_report_reg_logout_enable INT NOT NULL DEFAULT 0,
  email_report_reg_logout_time_limit INT NOT NULL DEFAULT 0,
  email_report_remain_timeout_enable INT NOT NULL DEFAULT 0,
  email_forward_sms_enable INT NOT NULL DEFAULT 0,
  this_day INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The daemon's own tables: the pacing of send runs.
-- Per provider, over the configuration's $zorvcron_pace_* settings when
-- $zorvcron_pace_table is '1'. A NULL column keeps the configuration's value;
-- 0 turns a rule off. Gaps are seconds, drawn between min and max each time.
CREATE TABLE IF NOT EXISTS pacing (
  provider INT NOT NULL PRIMARY KEY,
  gap_min DECIMAL(10,3) NULL,
  gap_max DECIMAL(10,3) NULL,
  hour_cap INT NULL,
  recipient_cap INT NULL,
  recipient_days INT NULL,
  sticky TINYINT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- What each paced line did, as zorvctl lines shows it: written by the daemon.
-- rest_until: epoch seconds until which the line rests, 0 when it does not.
CREATE TABLE IF NOT EXISTS line_pacing (
  zorvid INT NOT NULL PRIMARY KEY,
  rest_until BIGINT NOT NULL DEFAULT 0,
  hour_sms INT NOT NULL DEFAULT 0,
  hour_cap INT NOT NULL DEFAULT 0,
  recipients INT NOT NULL DEFAULT 0,
  recipient_cap INT NOT NULL DEFAULT 0,
  recipient_days INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
