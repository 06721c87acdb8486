import { createApp } from 'vue'
import App from './App.vue'
import { startTheme } from './lib/theme.js'
import './styles/app.css'

createApp(App).mount('#app')
startTheme()
